# Checks that PROGRAM needs no shared library: no NEEDED entry and no
# program interpreter, then runs the worked case on it.
#   cmake -DPROGRAM=... -DREADELF=... -DWORK_DIR=... -P static_binary_test.cmake
execute_process(COMMAND ${READELF} --dynamic --program-headers ${PROGRAM}
  OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${READELF} failed on ${PROGRAM}")
endif()
if(headers MATCHES "\\(NEEDED\\)[^\n]*" OR headers MATCHES "INTERP")
  message(FATAL_ERROR "${PROGRAM} is not self-contained:\n${CMAKE_MATCH_0}")
endif()
set(INPUT ${CMAKE_CURRENT_LIST_DIR}/worked_run.in)
set(EXPECTED_STDOUT ${CMAKE_CURRENT_LIST_DIR}/worked_run.out)
set(EXPECTED_STATUS 0)
set(WORK_DIR ${WORK_DIR}/worked_run)
include(${CMAKE_CURRENT_LIST_DIR}/../run_case.cmake)
