# Shared by the packaging tests: build the consumer program against an
# installed gradient_calibration package and check what it prints.
#
# The scripts that include this file are given the build's
#   -DCONFIG=$<CONFIG> -DGENERATOR=... -DMAKE_PROGRAM=... -DCXX_COMPILER=...
# so that the consumer is made as the project was, also by a multi-config
# generator or on a machine with Ninja but without make.

set(consumer_source_dir ${CMAKE_CURRENT_LIST_DIR}/consumer)

# Runs a command and stops the test with its output when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

# Fails the test for each of the files, relative to root, that is missing.
function(expect_files root)
  set(missing "")
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${root}/${file})
      string(APPEND missing "\n  ${file}")
    endif()
  endforeach()
  if(NOT missing STREQUAL "")
    message(FATAL_ERROR "missing in ${root}:${missing}")
  endif()
endfunction()

# Builds tests/packaging/consumer in build_dir with find_package looking in
# prefix, runs it and compares its output with the worked ACR case.
function(build_and_run_consumer prefix build_dir)
  foreach(required CONFIG GENERATOR CXX_COMPILER)
    if("${${required}}" STREQUAL "")
      message(FATAL_ERROR "consumer.cmake: ${required} is not set")
    endif()
  endforeach()
  set(generator_args -G ${GENERATOR})
  if(DEFINED MAKE_PROGRAM AND NOT MAKE_PROGRAM STREQUAL "")
    list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  file(REMOVE_RECURSE ${build_dir})
  # CMAKE_BUILD_TYPE is for single-config generators, --config for the
  # multi-config ones; each kind ignores the other.
  run(${CMAKE_COMMAND} -S ${consumer_source_dir} -B ${build_dir}
    ${generator_args} -DCMAKE_BUILD_TYPE=${CONFIG}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  run(${CMAKE_COMMAND} --build ${build_dir} --config ${CONFIG})
  execute_process(COMMAND ${build_dir}/${CONFIG}/recalibration_consumer
    OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status STREQUAL "0" OR
      NOT out STREQUAL "0.804211 1.012052 1.000000 0.991860 0 1\n")
    message(FATAL_ERROR "consumer printed [${out}], status ${status}")
  endif()
endfunction()
