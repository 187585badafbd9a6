# Runs one fuzzer for CTest.
#   -DMODE=explore  fuzz for SECONDS over a scratch copy of CORPUS in WORK (new
#                   inputs and crash files go there, never into CORPUS)
#   -DMODE=replay   run every file of CORPUS once
# FUZZER is the program; DICT, when not empty, its dictionary.
set(options -timeout=10 -rss_limit_mb=2048)
if(DICT)
  list(APPEND options -dict=${DICT})
endif()

if(MODE STREQUAL "explore")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
  file(GLOB seeds ${CORPUS}/*)
  # Slow seeds (slow-*) would take most of the time; the replay runs them.
  list(FILTER seeds EXCLUDE REGEX "/slow-[^/]*$")
  if(seeds)
    file(COPY ${seeds} DESTINATION ${WORK}/corpus)
  endif()
  execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} ${options} -print_final_stats=1
            -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${rc}); the failing input is in ${WORK}/artifacts")
  endif()
elseif(MODE STREQUAL "replay")
  file(GLOB seeds ${CORPUS}/*)
  if(NOT seeds)
    message(FATAL_ERROR "no inputs in ${CORPUS}")
  endif()
  list(LENGTH seeds count)
  # Given files rather than a folder, libFuzzer runs each once and stops.
  execute_process(COMMAND ${FUZZER} ${options} ${seeds} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${rc}) on one of the ${count} inputs of ${CORPUS}")
  endif()
  message(STATUS "${count} inputs replayed")
else()
  message(FATAL_ERROR "MODE must be explore or replay")
endif()
