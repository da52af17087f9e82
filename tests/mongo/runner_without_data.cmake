# Runs RUNNER on FOLDER and passes only when it exits 1: a conformance runner
# without its data fails rather than skip or pass.
execute_process(COMMAND ${RUNNER} ${FOLDER} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "${RUNNER} ${FOLDER}: exit ${status}, wanted 1\n${out}")
endif()
message(STATUS "${out}")
