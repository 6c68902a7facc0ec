# Configures the project, without its tests, for grids the first guess can and
# cannot hold and for settings that are no grid; nothing is built.
# cmake -DSOURCE=<project> -DWORK=<scratch folder> -P gridsetting_configure.cmake

set(failures 0)

# Configures into a fresh folder; sets status and output.
function(configure ncol nrow nlay)
  file(REMOVE_RECURSE "${WORK}")
  set(settings -DBUILD_TESTING=OFF)
  if(NOT ncol STREQUAL "default")
    list(APPEND settings "-DCONVERTER_NCOL=${ncol}" "-DCONVERTER_NROW=${nrow}" "-DCONVERTER_NLAY=${nlay}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" ${settings}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message comes wrapped in lines; one blank between words.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  set(status ${result} PARENT_SCOPE)
  set(output "${err}" PARENT_SCOPE)
endfunction()

function(fail what)
  message(SEND_ERROR "${what}")
endfunction()

function(expectaccepted ncol nrow nlay)
  configure("${ncol}" "${nrow}" "${nlay}")
  if(NOT status EQUAL 0)
    fail("${ncol} x ${nrow} x ${nlay}: configuring failed:\n${output}")
  endif()
endfunction()

function(expectrefused ncol nrow nlay text)
  configure("${ncol}" "${nrow}" "${nlay}")
  if(status EQUAL 0)
    fail("${ncol} x ${nrow} x ${nlay}: configured, but must be refused")
  elseif(NOT output MATCHES "${text}")
    fail("${ncol} x ${nrow} x ${nlay}: refused without \"${text}\":\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# The default grid and the small grid of the tests.
expectaccepted(default "" "")
expectaccepted(23 17 6)

# A grid that fails only when the first guess is defined, after the inputs are read.
expectrefused(2000 2000 44
  "grid 2000 x 2000 x 44 .*is too large for its first-guess file.*classic format.*begin within the first 2147483648 bytes \\(2 GiB\\).*NO2.* would begin at byte 2896009504 \\(2761 MiB\\)")
if(NOT output MATCHES "The largest square grid with 44 layers that fits is ([0-9]+) x ([0-9]+) x 44")
  fail("the refusal names no largest square grid:\n${output}")
else()
  # The grid named fits, one more column and row does not.
  set(square ${CMAKE_MATCH_1})
  expectaccepted(${square} ${square} 44)
  math(EXPR over "${square} + 1")
  expectrefused(${over} ${over} 44 "is too large for its first-guess file")
endif()

# NO2 begins 4 bytes below 2 GiB, and at 2 GiB exactly.
expectaccepted(2933719 14 2)
expectrefused(7780733 4 3 "would begin at byte 2147483648 ")

# Settings that are no grid.
expectrefused(0 17 6 "CONVERTER_NCOL must be a positive integer, not \"0\"")
expectrefused(23 -17 6 "CONVERTER_NROW must be a positive integer, not \"-17\"")
expectrefused(23 17 6.5 "CONVERTER_NLAY must be a positive integer, not \"6.5\"")
expectrefused(23 17 six "CONVERTER_NLAY must be a positive integer, not \"six\"")
expectrefused(23 "" 6 "CONVERTER_NROW must be a positive integer, not \"\"")
# Too large for any arithmetic: refused without overflowing it.
expectrefused(99999999999999999999 17 6 "is too large for its first-guess file.*with 6 layers that fits")

file(REMOVE_RECURSE "${WORK}")
