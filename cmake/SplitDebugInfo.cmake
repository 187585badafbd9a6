# orv_split_debug_info(<target>): in Release and RelWithDebInfo builds, moves
# the target's debug information to <file>.debug beside it, strips what the
# program does not need to run and links the two by a debug link, so that the
# shipped binary is small and a debugger still finds its symbols. The .debug
# file installs with the Debug component.
function(orv_split_debug_info target destination)
  if(NOT ORV_SPLIT_DEBUG_INFO OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DFILE=$<TARGET_FILE:${target}>
            -DCONFIG=$<CONFIG> -P ${PROJECT_SOURCE_DIR}/cmake/split_debug_info.cmake
    VERBATIM)
  install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${destination}
          COMPONENT Debug OPTIONAL)
endfunction()
