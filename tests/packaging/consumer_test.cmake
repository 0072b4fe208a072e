# Installs the build into a fresh prefix, builds the consumer program against
# the installed package with find_package, and runs it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=<CMAKE_INSTALL_LIBDIR>
#         -DCONFIG=... -DGENERATOR=... [-DMAKE_PROGRAM=...] -DCXX_COMPILER=...
#         -P consumer_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/consumer.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  --config ${CONFIG})
expect_files(${prefix}
  bin/gradient_calibration
  share/man/man1/gradient_calibration.1
  share/doc/gradient_calibration/README
  share/doc/gradient_calibration/LICENSE
  include/gradient_calibration/plausibility.h
  include/gradient_calibration/recalibration.h
  ${LIBDIR}/libcalibration_arithmetic.a
  ${LIBDIR}/cmake/gradient_calibration/gradient_calibrationConfig.cmake)
# The Debian forms are for the packages only.
foreach(file share/man/man1/gradient_calibration.1.gz
    share/doc/gradient-calibration share/doc/gradient-calibration-dev)
  if(EXISTS ${prefix}/${file})
    message(FATAL_ERROR "installed, but only meant for the packages: ${file}")
  endif()
endforeach()

build_and_run_consumer(${prefix} ${WORK_DIR}/build)
