# The layer check, on copies of the tree with forbidden includes planted.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_program(ORV_GIT git)
  if(ORV_GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    add_test(NAME Layers.PlantedIncludesAreCaught
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.sh ${PROJECT_SOURCE_DIR})
  endif()
endif()
