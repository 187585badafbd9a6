# Reliability: fault injection through the seam, stress with many threads
# against loopback peers and the in-process stand-in, bad input on every entry
# point. One program; the stress test also runs as the soak (scripts/soak).
if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  file(GLOB ORV_RELIABILITY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_executable(reliability_tests ${ORV_RELIABILITY_SOURCES})
  target_link_libraries(reliability_tests PRIVATE orv_test_support orvsim_core ${ORV_GTEST})
  if(TARGET GTest::gtest_main)
    target_link_libraries(reliability_tests PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(reliability_tests PRIVATE gtest_main)
  endif()
  # Every test here uses a settings world of its own (ConfigFiles), and some
  # the registry or the default pipe: they take turns with the others that do.
  gtest_discover_tests(reliability_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 240 RESOURCE_LOCK simulator_settings)
endif()
