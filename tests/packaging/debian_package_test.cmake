# Makes the Debian packages and unpacks both with dpkg-deb: runs the unpacked
# program through the worked run, and builds the consumer program against the
# unpacked development package.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -DLIBDIR=<library dir>
#         -DCONFIG=... -DGENERATOR=... [-DMAKE_PROGRAM=...] -DCXX_COMPILER=...
#         -P debian_package_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/consumer.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CPACK} -G DEB -C ${CONFIG} --config ${BUILD_DIR}/CPackConfig.cmake
  -B ${WORK_DIR})

# Unpacks the package <name>_<version>_<architecture>.deb into root.
function(unpack name root)
  file(GLOB package ${WORK_DIR}/${name}_*.deb)
  if(NOT package)
    file(GLOB made ${WORK_DIR}/*.deb)
    message(FATAL_ERROR "no package ${name}_*.deb; made: ${made}")
  endif()
  run(dpkg-deb -x ${package} ${root})
endfunction()

unpack(gradient-calibration ${WORK_DIR}/root)
expect_files(${WORK_DIR}/root
  usr/bin/gradient_calibration
  usr/share/man/man1/gradient_calibration.1.gz
  usr/share/doc/gradient-calibration/README
  usr/share/doc/gradient-calibration/copyright
  usr/share/doc/gradient-calibration/changelog.gz)

# The operator's README, not the developer's with its build steps.
if(EXISTS ${WORK_DIR}/root/usr/share/doc/gradient-calibration/README.md)
  message(FATAL_ERROR "the runtime package ships the developer README")
endif()

unpack(gradient-calibration-dev ${WORK_DIR}/dev-root)
set(package_dir usr/${LIBDIR}/cmake/gradient_calibration)
expect_files(${WORK_DIR}/dev-root
  usr/include/gradient_calibration/calibration_types.h
  usr/include/gradient_calibration/phantom_catalogue.h
  usr/include/gradient_calibration/plausibility.h
  usr/include/gradient_calibration/recalibration.h
  usr/include/gradient_calibration/calculator/recalibration.h
  usr/include/gradient_calibration/base/channels.h
  usr/${LIBDIR}/libcalibration_arithmetic.a
  ${package_dir}/gradient_calibrationConfig.cmake
  ${package_dir}/gradient_calibrationConfigVersion.cmake
  ${package_dir}/gradient_calibration_targets.cmake
  usr/share/doc/gradient-calibration-dev/copyright
  usr/share/doc/gradient-calibration-dev/changelog.gz)
build_and_run_consumer(${WORK_DIR}/dev-root/usr ${WORK_DIR}/consumer)

set(PROGRAM ${WORK_DIR}/root/usr/bin/gradient_calibration)
set(INPUT ${CMAKE_CURRENT_LIST_DIR}/worked_run.in)
set(EXPECTED_STDOUT ${CMAKE_CURRENT_LIST_DIR}/worked_run.out)
set(EXPECTED_STATUS 0)
set(WORK_DIR ${WORK_DIR}/worked_run)
include(${CMAKE_CURRENT_LIST_DIR}/../run_case.cmake)
