# The example clients, built from examples/ against the shipped library
# (the .so, or the DLL beside them), and run against the simulator stand-in
# by examples_tests, which finds them beside itself.
if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  foreach(example basic_client event_client)
    add_executable(${example} ${PROJECT_SOURCE_DIR}/examples/${example}.c)
    target_link_libraries(${example} PRIVATE OrvastrellSimConnect)
    set_target_properties(${example} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
    target_compile_options(${example} PRIVATE -pedantic)
    if(ORV_SANITIZE)
      # The sanitized library needs the C++ parts of the sanitizer runtime.
      set_target_properties(${example} PROPERTIES LINKER_LANGUAGE CXX)
    endif()
  endforeach()
  # The C++ examples, through OrvastrellSimConnect::cxx; asio_client with
  # Debian's header-only Asio (its folder alone, so that a cross build does
  # not see the host's other headers).
  add_executable(cpp_client ${PROJECT_SOURCE_DIR}/examples/cpp_client.cpp)
  find_path(ORV_ASIO_INCLUDE_DIR asio.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ORV_ASIO_INCLUDE_DIR)
    message(FATAL_ERROR "asio.hpp not found: install libasio-dev")
  endif()
  set(ORV_ASIO_ONLY ${PROJECT_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${ORV_ASIO_ONLY})
  file(CREATE_LINK ${ORV_ASIO_INCLUDE_DIR}/asio ${ORV_ASIO_ONLY}/asio SYMBOLIC)
  file(CREATE_LINK ${ORV_ASIO_INCLUDE_DIR}/asio.hpp ${ORV_ASIO_ONLY}/asio.hpp SYMBOLIC)
  add_executable(asio_client ${PROJECT_SOURCE_DIR}/examples/asio_client.cpp)
  target_include_directories(asio_client SYSTEM PRIVATE ${ORV_ASIO_ONLY})
  find_package(Threads REQUIRED)
  target_link_libraries(asio_client PRIVATE Threads::Threads)
  if(WIN32)
    target_link_libraries(asio_client PRIVATE ws2_32 mswsock)
  endif()
  # The C++ section's example of docs/API.md, as the page shows it.
  file(READ ${PROJECT_SOURCE_DIR}/docs/API.md ORV_API_TEXT)
  string(FIND "${ORV_API_TEXT}" "\n## C++\n" ORV_AT)
  string(SUBSTRING "${ORV_API_TEXT}" ${ORV_AT} -1 ORV_API_TEXT)
  string(FIND "${ORV_API_TEXT}" "```cpp\n" ORV_AT)
  math(EXPR ORV_AT "${ORV_AT} + 7")
  string(SUBSTRING "${ORV_API_TEXT}" ${ORV_AT} -1 ORV_API_TEXT)
  string(FIND "${ORV_API_TEXT}" "```" ORV_AT)
  string(SUBSTRING "${ORV_API_TEXT}" 0 ${ORV_AT} ORV_API_TEXT)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/api_doc_client.cpp CONTENT "${ORV_API_TEXT}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/API.md)
  add_executable(api_doc_client ${CMAKE_CURRENT_BINARY_DIR}/api_doc_client.cpp)
  foreach(example cpp_client asio_client api_doc_client)
    target_link_libraries(${example} PRIVATE OrvastrellSimConnect::cxx)
    set_target_properties(${example} PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
    target_compile_options(${example} PRIVATE -pedantic -Wconversion -Wold-style-cast)
  endforeach()
  add_executable(examples_tests ${CMAKE_CURRENT_LIST_DIR}/examples_test.cpp)
  target_link_libraries(examples_tests PRIVATE orvsim_core orv_test_support)
  if(TARGET GTest::gtest_main)
    target_link_libraries(examples_tests PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(examples_tests PRIVATE gtest_main)
  endif()
  add_dependencies(examples_tests basic_client event_client cpp_client asio_client
                   api_doc_client)
  if(WIN32)
    add_custom_command(TARGET examples_tests POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:OrvastrellSimConnect>
              $<TARGET_FILE_DIR:examples_tests>)
  endif()
  gtest_discover_tests(examples_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK simulator_settings)
endif()
