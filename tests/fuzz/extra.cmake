# libFuzzer fuzzers of the receive path, the connection settings and the
# message builders, built with clang when AddressSanitizer is on (the
# linux-asan preset). Each runs as two CTest tests: a bounded exploration over
# a scratch copy of its corpus, and a replay of every checked-in input.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND ORV_SANITIZE MATCHES "address"))
  return()
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]] ORV_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT ORV_HAVE_LIBFUZZER)
  message(WARNING "libFuzzer not found (Debian: libclang-rt-14-dev): fuzzers not built")
  return()
endif()

# The library's sources once more, with coverage instrumentation for the
# fuzzers, so that the shipped library and the other tests stay without it.
get_target_property(ORV_FUZZ_CORE_SOURCES orv_core_objects SOURCES)
get_target_property(ORV_FUZZ_PLATFORM_SOURCES orv_platform_objects SOURCES)
get_target_property(ORV_FUZZ_WIRE_SOURCES orv_wire SOURCES)
add_library(orv_fuzz_core STATIC ${ORV_FUZZ_CORE_SOURCES} ${ORV_FUZZ_PLATFORM_SOURCES}
                                 ${ORV_FUZZ_WIRE_SOURCES})
target_include_directories(orv_fuzz_core
  PUBLIC $<TARGET_PROPERTY:orv_core_objects,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(orv_fuzz_core
  PUBLIC $<TARGET_PROPERTY:orv_core_objects,INTERFACE_COMPILE_DEFINITIONS>)
target_compile_options(orv_fuzz_core PRIVATE -fsanitize=fuzzer-no-link)
find_package(Threads REQUIRED)
target_link_libraries(orv_fuzz_core PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

set(ORV_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_fuzzer.cmake)

# orv_fuzzer(<name> <source> [seconds]): the program fuzz_<name> and the tests
# Fuzz<Title> (60 s of fuzzing, or the seconds given) and
# Fuzz<Title>Regression (every input in corpus/<name> once).
function(orv_fuzzer name title source)
  set(seconds 60)
  if(ARGC GREATER 3)
    set(seconds ${ARGV3})
  endif()
  set(target fuzz_${name})
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${source})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(${target} PRIVATE orv_fuzz_core)

  set(corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set(dict ${CMAKE_CURRENT_LIST_DIR}/${name}.dict)
  if(NOT EXISTS ${dict})
    set(dict "")
  endif()
  set(common -DFUZZER=$<TARGET_FILE:${target}> -DCORPUS=${corpus} -DDICT=${dict})
  add_test(NAME Fuzz${title}
           COMMAND ${CMAKE_COMMAND} ${common} -DMODE=explore -DSECONDS=${seconds}
                   -DWORK=${PROJECT_BINARY_DIR}/fuzz-work/${name} -P ${ORV_FUZZ_RUNNER})
  set_tests_properties(Fuzz${title} PROPERTIES TIMEOUT 240 LABELS fuzz)
  add_test(NAME Fuzz${title}Regression
           COMMAND ${CMAKE_COMMAND} ${common} -DMODE=replay -P ${ORV_FUZZ_RUNNER})
  set_tests_properties(Fuzz${title}Regression PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()

orv_fuzzer(receive Receive receive_fuzzer.cpp)
orv_fuzzer(settings Settings settings_fuzzer.cpp)
orv_fuzzer(messages Messages messages_fuzzer.cpp)

# The capture file reader, on its own sources; a small format, fuzzed for 20 s.
if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/capture/pcapng.cpp)
  orv_fuzzer(capture Capture capture_fuzzer.cpp 20)
  target_sources(fuzz_capture PRIVATE ${PROJECT_SOURCE_DIR}/tools/capture/pcapng.cpp)
  target_include_directories(fuzz_capture PRIVATE ${PROJECT_SOURCE_DIR}/tools)
endif()
