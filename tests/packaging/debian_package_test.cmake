# Makes the Debian packages, unpacks the program's package with dpkg-deb and
# runs the unpacked program through the worked run.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -P debian_package_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake
    -B ${WORK_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(GLOB package ${WORK_DIR}/gradient-calibration_*.deb)
if(NOT package)
  message(FATAL_ERROR "no package gradient-calibration_*.deb:\n${out}")
endif()
execute_process(COMMAND dpkg-deb -x ${package} ${WORK_DIR}/root
  RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "dpkg-deb -x ${package} failed")
endif()
foreach(file usr/share/man/man1/gradient_calibration.1
    usr/share/doc/gradient_calibration/LICENSE)
  if(NOT EXISTS ${WORK_DIR}/root/${file})
    message(FATAL_ERROR "not in the package: ${file}")
  endif()
endforeach()
set(PROGRAM ${WORK_DIR}/root/usr/bin/gradient_calibration)
set(INPUT ${CMAKE_CURRENT_LIST_DIR}/worked_run.in)
set(EXPECTED_STDOUT ${CMAKE_CURRENT_LIST_DIR}/worked_run.out)
set(EXPECTED_STATUS 0)
set(WORK_DIR ${WORK_DIR}/worked_run)
include(${CMAKE_CURRENT_LIST_DIR}/../run_case.cmake)
