# Installs the build into a fresh prefix, builds the consumer program against
# the installed package with find_package, and runs it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX_COMPILER=... -P consumer_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file bin/gradient_calibration share/man/man1/gradient_calibration.1
    share/doc/gradient_calibration/README.md
    share/doc/gradient_calibration/LICENSE
    include/gradient_calibration/recalibration.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
execute_process(COMMAND ${WORK_DIR}/build/recalibration_consumer
  OUTPUT_VARIABLE out RESULT_VARIABLE status)
if(NOT status STREQUAL "0" OR NOT out STREQUAL "0.804211 1.012052 1.000000 0.991860\n")
  message(FATAL_ERROR "consumer printed [${out}], status ${status}")
endif()
