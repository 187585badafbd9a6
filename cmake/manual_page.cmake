# Script mode:
#   cmake -DHELP2MAN=<help2man> -DTOOL=<program> -DVERSION=<x.y.z> -DPAGE=<docs/man/tool.1>
#         [-DUPDATE=ON] -P manual_page.cmake
# Makes TOOL's manual page from its --help (help2man, with the optional
# [name] and extra sections of PAGE's .h2m file beside it). With UPDATE it
# writes PAGE; without, it fails when PAGE differs from what --help gives
# now, apart from the generator's date line.
get_filename_component(dir "${PAGE}" DIRECTORY)
get_filename_component(tool "${PAGE}" NAME_WE)
set(made "${CMAKE_CURRENT_BINARY_DIR}/${tool}.1.made")
# A fixed date: the page's bytes depend on --help alone.
set(ENV{SOURCE_DATE_EPOCH} 0)
execute_process(COMMAND "${HELP2MAN}" --no-info "--version-string=${VERSION}"
                        "--opt-include=${dir}/${tool}.h2m" "--output=${made}" "${TOOL}"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man on ${TOOL} failed: ${err}")
endif()
file(READ "${made}" page)
if(UPDATE)
  file(WRITE "${PAGE}" "${page}")
  message(STATUS "wrote ${PAGE}")
  return()
endif()
if(NOT EXISTS "${PAGE}")
  message(FATAL_ERROR "${PAGE} is missing: build the target manual-pages to make it")
endif()
file(READ "${PAGE}" kept)
if(NOT kept STREQUAL page)
  message(FATAL_ERROR "${PAGE} is out of step with `${tool} --help` (the page it gives now: ${made}); "
                      "build the target manual-pages to rewrite it")
endif()
file(REMOVE "${made}")
message(STATUS "${PAGE} matches ${tool} --help")
