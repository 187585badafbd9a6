# The version the shipped library carries where a system reads it: the DLL's
# version resource on Windows, the shared object's file name and soname on
# Linux, each against the header's version macros.
add_executable(version_tests ${CMAKE_CURRENT_LIST_DIR}/library_version_test.cpp)
target_link_libraries(version_tests PRIVATE ${ORV_GTEST})
if(TARGET GTest::gtest_main)
  target_link_libraries(version_tests PRIVATE GTest::gtest_main)
else()
  target_link_libraries(version_tests PRIVATE gtest_main)
endif()
add_dependencies(version_tests OrvastrellSimConnect)
target_include_directories(version_tests PRIVATE
  $<TARGET_PROPERTY:OrvastrellSimConnect,INTERFACE_INCLUDE_DIRECTORIES>)
if(WIN32)
  target_link_libraries(version_tests PRIVATE version)
  add_custom_command(TARGET version_tests POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:OrvastrellSimConnect>
            $<TARGET_FILE_DIR:version_tests>)
else()
  target_link_libraries(version_tests PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(version_tests PRIVATE
    ORV_LIBRARY_DIR="$<TARGET_FILE_DIR:OrvastrellSimConnect>")
endif()
gtest_discover_tests(version_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 120)
