# Runs the program once with a file as its standard input and checks what it
# writes, byte for byte, and how it ends:
#
#   cmake -DPROGRAM=<exe> -DINPUT=<file> -DEXPECTED_STATUS=<exit status>
#         [-DEXPECTED_STDOUT=<file>] [-DEXPECTED_STDERR=<file>]
#         -DWORK_DIR=<dir> -P run_case.cmake
#
# Without EXPECTED_STDERR, standard error must stay empty.
#
# Both streams go to files, read back as hex: execute_process's
# OUTPUT_VARIABLE and ERROR_VARIABLE, and file(READ) as text, turn CR LF into
# LF and drop NULs.
cmake_minimum_required(VERSION 3.16)

foreach(required PROGRAM INPUT EXPECTED_STATUS WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_case.cmake: ${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(stdout_file ${WORK_DIR}/stdout)
set(stderr_file ${WORK_DIR}/stderr)

# A run ends within a second; the limit only stops one that hangs.
execute_process(COMMAND ${PROGRAM}
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${stdout_file}
  ERROR_FILE ${stderr_file}
  RESULT_VARIABLE status
  TIMEOUT 60)

# The bytes are compared in a shown form that tells every byte string apart:
# printable ASCII stands for itself, except the backslash; a line feed is a
# line break; CR is \r, a tab \t, and every other byte \xHH (the backslash
# \x5c). Equal shown forms thus mean equal bytes.
foreach(code RANGE 32 126)
  if(NOT code EQUAL 92)
    math(EXPR byte "${code}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${byte}" 2 -1 byte)
    string(ASCII ${code} char)
    set(shown_byte_${byte} "${char}")
  endif()
endforeach()
set(shown_byte_0a "\n")
set(shown_byte_0d "\\r")
set(shown_byte_09 "\\t")

function(read_shown path out_var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" digits)
  set(shown "")
  set(i 0)
  while(i LESS digits)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    if(DEFINED shown_byte_${byte})
      string(APPEND shown "${shown_byte_${byte}}")
    else()
      string(APPEND shown "\\x${byte}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out_var} "${shown}" PARENT_SCOPE)
endfunction()

# Splits a shown text at its line breaks: the first line, with its break if
# it has one, goes to line_var and the rest to text_var.
function(take_line text_var line_var)
  string(FIND "${${text_var}}" "\n" line_end)
  if(line_end EQUAL -1)
    set(${line_var} "${${text_var}}" PARENT_SCOPE)
    set(${text_var} "" PARENT_SCOPE)
  else()
    math(EXPR line_length "${line_end} + 1")
    string(SUBSTRING "${${text_var}}" 0 ${line_length} line)
    string(SUBSTRING "${${text_var}}" ${line_length} -1 rest)
    set(${line_var} "${line}" PARENT_SCOPE)
    set(${text_var} "${rest}" PARENT_SCOPE)
  endif()
endfunction()

# Shows a text indented, with its line breaks spelled out as \n.
function(indented text out_var)
  if(text STREQUAL "")
    set(${out_var} "    (nothing)" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\n" "\\n\n    " text "${text}")
  set(${out_var} "    ${text}" PARENT_SCOPE)
endfunction()

set(failures "")

# Adds a failure when the shown forms differ, naming the first line that
# differs (counting from 1).
function(compare what written expected)
  if(written STREQUAL expected)
    return()
  endif()
  set(line_number 1)
  set(written_left "${written}")
  set(expected_left "${expected}")
  while(NOT written_left STREQUAL "" OR NOT expected_left STREQUAL "")
    take_line(written_left written_line)
    take_line(expected_left expected_line)
    if(NOT written_line STREQUAL expected_line)
      break()
    endif()
    math(EXPR line_number "${line_number} + 1")
  endwhile()
  indented("${written}" written_shown)
  indented("${expected}" expected_shown)
  string(APPEND failures "${what} differs from line ${line_number} on.\n"
    "  written:\n${written_shown}\n  expected:\n${expected_shown}\n")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

if(NOT status STREQUAL EXPECTED_STATUS)
  string(APPEND failures
    "Exit status ${status}, expected ${EXPECTED_STATUS}.\n")
endif()

if(DEFINED EXPECTED_STDOUT)
  read_shown(${stdout_file} written)
  read_shown(${EXPECTED_STDOUT} expected)
  compare("Standard output" "${written}" "${expected}")
endif()

read_shown(${stderr_file} err)
set(expected "")
if(DEFINED EXPECTED_STDERR)
  read_shown(${EXPECTED_STDERR} expected)
endif()
compare("Standard error" "${err}" "${expected}")

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "Input ${INPUT}:\n${failures}")
endif()
