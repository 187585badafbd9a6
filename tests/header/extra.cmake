# The public header compiles on its own as C89, C99 and C11 and as C++98,
# C++11 and C++20 with -Wall -Wextra -pedantic -Werror (C++ also with
# -Wold-style-cast), with the header's own Win32 type names and with a
# program's. Each is an object library: the build fails when one does not.
set(ORV_HEADER_CHECK ${CMAKE_CURRENT_LIST_DIR}/header_check.c)
configure_file(${ORV_HEADER_CHECK} ${CMAKE_CURRENT_BINARY_DIR}/header_check_cxx.cpp COPYONLY)

function(orv_header_check name language standard)
  if(language STREQUAL "C")
    add_library(${name} OBJECT ${ORV_HEADER_CHECK})
    set_target_properties(${name} PROPERTIES C_STANDARD ${standard} C_STANDARD_REQUIRED ON
                                             C_EXTENSIONS OFF)
  else()
    add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/header_check_cxx.cpp)
    set_target_properties(${name} PROPERTIES CXX_STANDARD ${standard} CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF)
    target_compile_options(${name} PRIVATE -Wold-style-cast)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  target_compile_options(${name} PRIVATE -Wall -Wextra -pedantic -Werror)
  target_compile_definitions(${name} PRIVATE ${ARGN})
endfunction()

foreach(standard 90 99 11)
  orv_header_check(header_check_c${standard} C ${standard})
  orv_header_check(header_check_c${standard}_own_types C ${standard} ORVASTRELL_CHECK_OWN_TYPES)
endforeach()
foreach(standard 98 11 20)
  orv_header_check(header_check_cxx${standard} CXX ${standard})
  orv_header_check(header_check_cxx${standard}_own_types CXX ${standard}
                   ORVASTRELL_CHECK_OWN_TYPES)
endforeach()
