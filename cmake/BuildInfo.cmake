# Writes the header that tells a program's version and the commit it was
# built from. Run at every build (cmake -P); the header is rewritten only
# when its text changes, so nothing is rebuilt for nothing.
#   -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DPYOUTPUT=...] (the same for the Python tools)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
else()
  # Local changes not yet committed are said, so a build is never taken for the commit alone.
  execute_process(COMMAND git -C "${SOURCE_DIR}" diff --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
  if(dirty)
    string(APPEND commit "-modified")
  endif()
endif()
# Rewrites the file only when its text changes, so nothing is rebuilt for nothing.
function(writechanged path text)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()

writechanged("${OUTPUT}" "#define CMAQGSI_VERSION \"${VERSION}\"\n#define CMAQGSI_COMMIT \"${commit}\"\n")
if(PYOUTPUT)
  writechanged("${PYOUTPUT}"
               "# The version and commit of the build, written by the build.\nVERSION = \"${VERSION}\"\nCOMMIT = \"${commit}\"\n")
endif()
