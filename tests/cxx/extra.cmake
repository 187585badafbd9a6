# The C++ interface. cxx_tests: whole sessions through OrvastrellSimConnect::cxx
# (the shipped library) against the stand-in in the test process, built
# without NDEBUG so that the message lifetime check is on. The header checks:
# header_check.cpp, which uses every part of the header, compiled as C++17,
# C++20 and C++23 with every warning an error, also without exceptions, with
# NDEBUG, and on Windows with the whole <windows.h>. Each is an object
# library: the build fails when one does not compile.
set(ORV_CXX_HEADER_CHECK ${CMAKE_CURRENT_LIST_DIR}/header_check.cpp)
function(orv_cxx_header_check name standard)
  add_library(${name} OBJECT ${ORV_CXX_HEADER_CHECK})
  set_target_properties(${name} PROPERTIES CXX_STANDARD ${standard} CXX_STANDARD_REQUIRED ON
                                           CXX_EXTENSIONS OFF)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include
                                             ${PROJECT_BINARY_DIR}/include)
  target_compile_options(${name} PRIVATE -Wall -Wextra -pedantic -Wconversion -Wold-style-cast
                                         -Werror ${ARGN})
endfunction()
foreach(standard 17 20 23)
  orv_cxx_header_check(cxx_header_check_${standard} ${standard} -UNDEBUG)
  orv_cxx_header_check(cxx_header_check_${standard}_ndebug ${standard} -DNDEBUG)
  orv_cxx_header_check(cxx_header_check_${standard}_no_exceptions ${standard} -fno-exceptions
                       -UNDEBUG)
endforeach()
if(WIN32)
  # The build's lean <windows.h> left out: the header must not need it.
  orv_cxx_header_check(cxx_header_check_17_full_windows 17 -UWIN32_LEAN_AND_MEAN -UNOMINMAX)
endif()

if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  add_executable(cxx_tests ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp)
  target_link_libraries(cxx_tests PRIVATE OrvastrellSimConnect::cxx orvsim_core orv_test_support)
  if(TARGET GTest::gtest_main)
    target_link_libraries(cxx_tests PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(cxx_tests PRIVATE gtest_main)
  endif()
  target_compile_options(cxx_tests PRIVATE -UNDEBUG)
  target_compile_definitions(cxx_tests PRIVATE ORV_API_DOC="${PROJECT_SOURCE_DIR}/docs/API.md")
  if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    # Under qemu a death test cannot start the program again.
    target_compile_definitions(cxx_tests PRIVATE ORV_NO_DEATH_TESTS)
  endif()
  if(WIN32)
    add_custom_command(TARGET cxx_tests POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:OrvastrellSimConnect>
              $<TARGET_FILE_DIR:cxx_tests>)
  endif()
  gtest_discover_tests(cxx_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK simulator_settings)
endif()
