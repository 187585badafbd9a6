# The record-and-replay recipe of docs/API.md as a script test (Linux builds:
# it runs the programs and tshark).
if(ORV_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt AND NOT WIN32
   AND NOT CMAKE_CROSSCOMPILING)
  find_program(ORV_TSHARK tshark)
  if(NOT ORV_TSHARK)
    set(ORV_TSHARK tshark-not-found)
  endif()
  add_test(NAME TapRecordReplay
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/record_replay.sh $<TARGET_FILE:orvsim>
                   $<TARGET_FILE:orvtap> $<TARGET_FILE:basic_client>
                   ${PROJECT_SOURCE_DIR}/tools/orvtap/orvastrell.lua ${ORV_TSHARK})
  set_tests_properties(TapRecordReplay PROPERTIES TIMEOUT 120)
endif()
