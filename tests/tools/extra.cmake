# The simulator stand-in's tests: its server runs in-process, driven by a tiny
# socket (or pipe) client. tools/ is added after tests/, so the target is named
# here before it exists; CMake resolves it when generating.
if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  file(GLOB ORV_TOOLS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_executable(tools_tests ${ORV_TOOLS_TEST_SOURCES})
  # The client builds its messages with the wire's own code.
  target_link_libraries(tools_tests PRIVATE orvsim_core orvtap_core orv_wire ${ORV_GTEST})
  if(TARGET GTest::gtest_main)
    target_link_libraries(tools_tests PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(tools_tests PRIVATE gtest_main)
  endif()
  gtest_discover_tests(tools_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120)
endif()
