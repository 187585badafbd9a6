# The shipped library (the .so, or the DLL under Wine) at the limits of its
# surroundings: ports that are no ports, peers that never answer, and being
# unloaded right after a close.
if(WIN32)
  set(ORV_SHIPPED_MAIN gtest_main)
  if(TARGET GTest::gtest_main)
    set(ORV_SHIPPED_MAIN GTest::gtest_main)
  endif()
else()
  set(ORV_SHIPPED_MAIN GTest::gtest_main)
endif()

add_executable(shipped_tests ${CMAKE_CURRENT_LIST_DIR}/connect_limits_test.cpp)
target_link_libraries(shipped_tests PRIVATE OrvastrellSimConnect orv_test_support
                      ${ORV_SHIPPED_MAIN})

# Loads the library at run time, so it does not link it.
add_executable(unload_tests ${CMAKE_CURRENT_LIST_DIR}/unload_test.cpp)
target_link_libraries(unload_tests PRIVATE orv_test_support ${ORV_SHIPPED_MAIN} ${CMAKE_DL_LIBS})
target_include_directories(unload_tests PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_dependencies(unload_tests OrvastrellSimConnect)
target_compile_definitions(unload_tests PRIVATE
                           ORV_LIBRARY_FILE="$<TARGET_FILE_NAME:OrvastrellSimConnect>"
                           ORV_LIBRARY_PATH="$<TARGET_FILE:OrvastrellSimConnect>")

if(WIN32)
  # The DLL beside the programs, as an application ships it.
  foreach(program shipped_tests unload_tests)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:OrvastrellSimConnect>
              $<TARGET_FILE_DIR:${program}>)
  endforeach()
endif()

foreach(program shipped_tests unload_tests)
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK simulator_settings)
endforeach()
