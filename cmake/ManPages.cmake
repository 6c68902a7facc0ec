# Manual pages of the programs and tools, made at build time from their own
# --help and --version by help2man, and installed into share/man/man1.
option(CMAQGSI_MANPAGES "Make and install manual pages (needs help2man)" ON)
if(CMAQGSI_MANPAGES)
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN)
    message(FATAL_ERROR "help2man not found: install it (bash scripts/setup does) or configure with -DCMAQGSI_MANPAGES=OFF")
  endif()
  add_custom_target(manpages ALL)
endif()

# cmaqgsi_manpage(NAME COMMAND DESCRIPTION DEPENDS...): the page NAME.1 of the
# program COMMAND (a path in the build tree), installed as NAME.1. It is run
# through a link of the installed name, the name a tool tells.
function(cmaqgsi_manpage name command description)
  if(NOT CMAQGSI_MANPAGES)
    return()
  endif()
  set(page "${PROJECT_BINARY_DIR}/man/${name}.1")
  set(seealso "${PROJECT_BINARY_DIR}/man/${name}.h2m")
  file(WRITE "${seealso}" "[SEE ALSO]\nThe manual of the whole system: share/doc/cmaqgsi/index.md under the prefix the tools are installed in (/usr for the Debian package).\n")
  set(link "${PROJECT_BINARY_DIR}/man/bin/${name}")
  add_custom_command(OUTPUT "${page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man/bin"
    COMMAND "${CMAKE_COMMAND}" -E create_symlink "${command}" "${link}"
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=1 "--name=${description}"
            "--include=${seealso}" "--output=${page}" "${link}"
    DEPENDS ${ARGN} "${seealso}"
    COMMENT "Manual page ${name}(1)"
    VERBATIM)
  add_custom_target(manpage-${name} DEPENDS "${page}")
  add_dependencies(manpages manpage-${name})
  install(FILES "${page}" DESTINATION share/man/man1)
endfunction()
