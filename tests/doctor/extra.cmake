# orvdoctor's situations: the doctor runs in-process against the simulator
# stand-in (also in-process) with settings files written for each case.
if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  add_executable(doctor_tests ${CMAKE_CURRENT_LIST_DIR}/orvdoctor_test.cpp)
  target_link_libraries(doctor_tests PRIVATE doctor_core orvsim_core orv_test_support)
  if(TARGET GTest::gtest_main)
    target_link_libraries(doctor_tests PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(doctor_tests PRIVATE gtest_main)
  endif()
  gtest_discover_tests(doctor_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK simulator_settings)
endif()
