# Runs one fuzz target for SECONDS seconds from the seeds in SEEDS, with
# the dictionary DICT where that file exists; new inputs go to a fresh
# corpus under WORK, and a crashing input is kept there too.
# cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DSECONDS=... [-DDICT=...] -P RunFuzzTarget.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
set(dictionary "")
if(DICT AND EXISTS ${DICT})
  set(dictionary -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -print_final_stats=1 ${dictionary}
          -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${WORK}")
endif()
