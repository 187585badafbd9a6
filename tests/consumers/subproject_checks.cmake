# orv_check_subproject(<source dir>): what a project that adds the library as
# a subproject must not get unless it asks: tests, benchmarks, tools,
# GoogleTest, and warnings as errors on the library's own code.
function(orv_check_subproject dir)
  foreach(target orv_test_support api_tests e2e_tests gtest orv_plain_timing orvsim)
    if(TARGET ${target})
      message(FATAL_ERROR "the subproject defines ${target}")
    endif()
  endforeach()
  get_directory_property(options DIRECTORY ${dir} COMPILE_OPTIONS)
  if("-Werror" IN_LIST options)
    message(FATAL_ERROR "the subproject compiles with -Werror")
  endif()
  if(NOT TARGET OrvastrellSimConnect::OrvastrellSimConnect)
    message(FATAL_ERROR "no OrvastrellSimConnect::OrvastrellSimConnect")
  endif()
endfunction()
