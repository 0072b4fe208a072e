# Runs PROGRAM with the worked run's input and compares its standard output
# byte for byte, its standard error and its exit status.
#   cmake -DPROGRAM=path -P run_worked_case.cmake
foreach(variable PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${PROGRAM}
  INPUT_FILE ${CMAKE_CURRENT_LIST_DIR}/worked_run.in
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE status
  TIMEOUT 60)
file(READ ${CMAKE_CURRENT_LIST_DIR}/worked_run.out expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "standard output differs:\n[${out}]\nexpected:\n[${expected}]")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "unexpected standard error: [${err}]")
endif()
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status ${status}, expected 0")
endif()
message(STATUS "worked run matches: ${PROGRAM}")
