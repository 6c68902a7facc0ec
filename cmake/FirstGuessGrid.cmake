# The converter's grid against what its first-guess file can hold.
#
# The first guess is a classic-format netCDF file whose variables all run
# along the unlimited "time" dimension: one record holds XLAT, XLONG, SZ,
# PSFC (ncol*nrow floats each), ZNU (nlay), DXY_MC ((nrow+1)*ncol), time (one
# int), then PSOL, PDASH, TA, QV and NO2 (ncol*nrow*nlay each), in this order,
# after a header whose size does not depend on the grid. The classic format
# keeps where each variable begins as a signed 32-bit offset, so netCDF
# refuses the file (at the end of its definition) when the last variable, NO2,
# would begin at 2^31 bytes or beyond; NO2 itself may reach past it.

set(FIRSTGUESS_HEADER_BYTES 1324)   # the header the converter writes
set(CLASSIC_OFFSET_LIMIT 2147483648) # 2^31: 2 GiB

# Where NO2 begins in the first guess of an ncol by nrow by nlay grid. Each
# setting must be below 2^29, so that nothing here leaves 64 bits.
function(firstguess_no2_begin ncol nrow nlay out)
  math(EXPR cells "${ncol} * ${nrow}")
  if(cells GREATER CLASSIC_OFFSET_LIMIT)
    set(${out} ${cells} PARENT_SCOPE)  # far beyond the limit already
    return()
  endif()
  math(EXPR begin "${FIRSTGUESS_HEADER_BYTES} + 4 * (4 * ${cells} + ${nlay} + (${nrow} + 1) * ${ncol} + 1 + 4 * ${cells} * ${nlay})")
  set(${out} ${begin} PARENT_SCOPE)
endfunction()

# Whether netCDF takes the first guess of the grid: TRUE or FALSE in out.
function(firstguess_grid_fits ncol nrow nlay out)
  firstguess_no2_begin(${ncol} ${nrow} ${nlay} begin)
  if(begin LESS CLASSIC_OFFSET_LIMIT)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The largest n whose n by n by nlay grid fits.
function(firstguess_largest_square nlay out)
  set(lo 0)
  set(hi 65536)
  while(hi GREATER lo)
    math(EXPR mid "(${lo} + ${hi} + 1) / 2")
    firstguess_grid_fits(${mid} ${mid} ${nlay} fits)
    if(fits)
      set(lo ${mid})
    else()
      math(EXPR hi "${mid} - 1")
    endif()
  endwhile()
  set(${out} ${lo} PARENT_SCOPE)
endfunction()

# Stops the configuration on a setting that is not a positive integer, and on
# a grid whose first guess netCDF would refuse only after the converter had
# read all of its inputs.
function(firstguess_grid_check ncol nrow nlay)
  set(toolarge FALSE)
  foreach(name NCOL NROW NLAY)
    if(name STREQUAL "NCOL")
      set(value "${ncol}")
    elseif(name STREQUAL "NROW")
      set(value "${nrow}")
    else()
      set(value "${nlay}")
    endif()
    if(NOT value MATCHES "^[0-9]+$" OR value MATCHES "^0+$")
      message(FATAL_ERROR "CONVERTER_${name} must be a positive integer, not \"${value}\"")
    endif()
    # 2^29 and beyond: four bytes each leave the 2 GiB of offsets on their own.
    string(LENGTH "${value}" digits)
    if(digits GREATER 9 OR value GREATER_EQUAL 536870912)
      set(toolarge TRUE)
    endif()
  endforeach()

  set(where "")
  if(NOT toolarge)
    firstguess_grid_fits(${ncol} ${nrow} ${nlay} fits)
    if(fits)
      return()
    endif()
    firstguess_no2_begin(${ncol} ${nrow} ${nlay} begin)
    if(begin LESS 1099511627776)
      math(EXPR mib "${begin} / 1048576")
      set(where " NO2, the last of them, would begin at byte ${begin} (${mib} MiB).")
    endif()
  endif()
  set(fits "No grid with ${nlay} layers fits.")
  string(LENGTH "${nlay}" digits)
  if(digits LESS 10 AND nlay LESS 536870912)
    firstguess_largest_square(${nlay} square)
    if(square GREATER 0)
      set(fits "The largest square grid with ${nlay} layers that fits is ${square} x ${square} x ${nlay}.")
    endif()
  endif()
  message(FATAL_ERROR
    "The converter's grid ${ncol} x ${nrow} x ${nlay} (CONVERTER_NCOL x CONVERTER_NROW x CONVERTER_NLAY) "
    "is too large for its first-guess file. That file is in netCDF's classic format, where every variable "
    "must begin within the first 2147483648 bytes (2 GiB) of the file; its variables follow one another in "
    "one record, so all but the last must fit below that offset.${where} "
    "${fits} The four 3-D variables before NO2 take 16 bytes per cell: no grid of 134217728 cells "
    "(ncol x nrow x nlay) or more fits.")
endfunction()
