# Whole sessions through the shipped library (the .so, or the DLL under Wine)
# against the simulator stand-in, which runs in the test process.
if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  add_executable(e2e_tests ${CMAKE_CURRENT_LIST_DIR}/session_with_standin_test.cpp)
  target_link_libraries(e2e_tests PRIVATE OrvastrellSimConnect orvsim_core orv_test_support)
  if(TARGET GTest::gtest_main)
    target_link_libraries(e2e_tests PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(e2e_tests PRIVATE gtest_main)
  endif()
  if(WIN32)
    # The DLL beside the program, as an application ships it.
    add_custom_command(TARGET e2e_tests POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:OrvastrellSimConnect>
              $<TARGET_FILE_DIR:e2e_tests>)
  endif()
  gtest_discover_tests(e2e_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK simulator_settings)
endif()
