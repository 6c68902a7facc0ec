# Writes cmaqgsi/recordformat.py: the pattern of one line of a restart's
# record of analyses, taken from the header the updater writes the line with,
# so that the cycle runner reads the record by the very form it is written in.
#   cmake -DHEADER=.../recordformat.h -DOUTPUT=.../recordformat.py -P RecordFormat.cmake
file(STRINGS "${HEADER}" lines REGEX "^#define RECORDLINEPATTERN ")
list(LENGTH lines found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "${HEADER}: no single line '#define RECORDLINEPATTERN R\"re(...)re\"'")
endif()
string(REGEX MATCH "^#define RECORDLINEPATTERN R\"re\\((.*)\\)re\"$" matched "${lines}")
set(pattern "${CMAKE_MATCH_1}")
# A Python raw string holds any pattern but one with a quote or a final backslash.
if(NOT matched OR pattern STREQUAL "" OR pattern MATCHES "[\"]" OR pattern MATCHES "\\\\$")
  message(FATAL_ERROR "${HEADER}: RECORDLINEPATTERN is not R\"re(<pattern>)re\" with a pattern a Python raw string can hold")
endif()
set(text "# The pattern of one line of a restart's record of analyses, written by the\n# build from updater/recordformat.h, where the updater's format of the line stands.\nPATTERN = r\"${pattern}\"\n")
file(WRITE "${OUTPUT}" "${text}")
