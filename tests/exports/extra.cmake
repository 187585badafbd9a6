# The shipped library exports exactly the six functions: on Windows with
# ordinals 1 to 6 in alphabetical order, on Linux as the only global symbols of
# the shared object. Read from the built file with the binutils.
if(WIN32)
  find_program(ORV_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
else()
  find_program(ORV_OBJDUMP NAMES nm REQUIRED)
endif()
add_test(NAME ExportTable
         COMMAND ${CMAKE_COMMAND} -DTOOL=${ORV_OBJDUMP} -DLIBRARY=$<TARGET_FILE:OrvastrellSimConnect>
                 -DWINDOWS=${WIN32} -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
