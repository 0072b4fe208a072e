# Writes a text file of the Windows zip: INPUT as it is, or the manual page
# INPUT rendered as plain ASCII text by groff or as HTML by mandoc, with
# CR LF line ends, as Windows' own viewers and `type` in a console expect.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file> [-DGROFF=<groff> | -DMANDOC=<mandoc>]
#         -P windows_text.cmake
#
# A formatter that fails, warns or writes nothing fails the step, and OUTPUT
# is then not written.
cmake_minimum_required(VERSION 3.16)

foreach(required INPUT OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "windows_text.cmake: ${required} is not set")
  endif()
endforeach()

if(DEFINED GROFF OR DEFINED MANDOC)
  if(DEFINED GROFF)
    # -P-cbou: no escape sequences and no overstriking, so the text shows as
    # it is in any viewer.
    set(formatter ${GROFF} -man -t -ww -Tascii -P-cbou ${INPUT})
  else()
    set(formatter ${MANDOC} -Thtml -Wwarning ${INPUT})
  endif()
  execute_process(COMMAND ${formatter} OUTPUT_VARIABLE text
    ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status STREQUAL "0" OR NOT warnings STREQUAL "" OR text STREQUAL "")
    message(FATAL_ERROR "${formatter} failed (${status}) on ${INPUT}:\n"
      "${warnings}")
  endif()
else()
  # file(READ) drops the CRs of a text that has them already.
  file(READ ${INPUT} text)
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
