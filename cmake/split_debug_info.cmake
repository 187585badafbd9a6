# Script mode: cmake -DOBJCOPY=... -DFILE=... -DCONFIG=... -P split_debug_info.cmake
# Moves FILE's debug information to FILE.debug in optimised configurations;
# other configurations keep it in place (and lose a stale .debug file).
if(NOT CONFIG MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  file(REMOVE "${FILE}.debug")
  return()
endif()
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${FILE}" "${FILE}.debug"
                RESULT_VARIABLE rc)
if(rc EQUAL 0)
  get_filename_component(dir "${FILE}" DIRECTORY)
  get_filename_component(name "${FILE}" NAME)
  # Run beside the file, so that the link records the bare .debug file name.
  execute_process(COMMAND "${OBJCOPY}" --strip-unneeded --add-gnu-debuglink=${name}.debug ${name}
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "splitting the debug information of ${FILE} failed")
endif()
