# Makes a release archive with the package target, as a release is made,
# and checks what it holds: exactly the files expected, in one folder named
# as the archive, no absolute path and nothing of the build folder; the
# program inside runs; the texts are those of the sources, and in the
# Windows zip have CR LF line ends.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DCONFIG=... -DWORK_DIR=...
#         -DVERSION=<project version> -DKIND=linux|windows
#         -DIMAGES=ON|OFF -DHISTORY=ON|OFF
#         [-DWINE=<wine> -DWINEPREFIX=<folder> -DOBJDUMP=<objdump>]
#         -P release_archive_test.cmake
cmake_minimum_required(VERSION 3.16)
foreach(required BUILD_DIR SOURCE_DIR CONFIG WORK_DIR VERSION KIND IMAGES
    HISTORY)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "release_archive_test.cmake: ${required} is not set")
  endif()
endforeach()

# What the archive must hold, below its one folder: the program, the
# manual page, the operator's README, the program's licence, and the
# licences of the libraries linked in.
if(KIND STREQUAL "linux")
  set(top gradient_calibration-${VERSION}-linux-x86_64)
  set(archive ${top}.tar.gz)
  set(program bin/gradient_calibration)
  set(docs share/doc/gradient_calibration)
  set(licenses ${docs}/licenses)
  set(expected ${program} share/man/man1/gradient_calibration.1
    ${docs}/README ${docs}/LICENSE)
  set(debian_suffix .debian-copyright)
else()
  set(top gradient_calibration-${VERSION}-windows-x86_64)
  set(archive ${top}.zip)
  set(program gradient_calibration.exe)
  set(licenses licenses)
  set(expected ${program} gradient_calibration.txt gradient_calibration.html
    README.txt LICENSE.txt)
  set(debian_suffix .debian-copyright.txt)
endif()
set(libraries)
if(IMAGES)
  list(APPEND libraries dcmtk libpng zlib)
  list(APPEND expected ${licenses}/versions.txt)
endif()
if(HISTORY)
  list(APPEND libraries sqlite)
endif()
foreach(library IN LISTS libraries)
  list(APPEND expected ${licenses}/${library}.txt
    ${licenses}/${library}${debian_suffix})
endforeach()
# The Windows program is linked statically, and so carries MinGW-w64's
# runtime and GCC's (checked below).
if(KIND STREQUAL "windows")
  list(APPEND expected ${licenses}/mingw-w64-runtime.txt
    ${licenses}/gcc-runtime.txt)
endif()

# A phrase that each licence expected holds, as its authors wrote it.
set(license_phrases
  "dcmtk.txt|OFFIS e.V."
  "libpng.txt|PNG Reference Library License"
  "zlib.txt|Jean-loup Gailly and Mark Adler"
  "sqlite.txt|The author disclaims copyright to this source code"
  "mingw-w64-runtime.txt|mingw-w64-libraries/winpthreads"
  "gcc-runtime.txt|GCC RUNTIME LIBRARY EXCEPTION")

#   spaced_bytes(<file> <variable>)
# Sets variable to the bytes of file in hexadecimal, each pair after a
# blank (" 0d 0a"), so that a pattern can match whole bytes only.
function(spaced_bytes file variable)
  file(READ ${file} bytes HEX)
  string(REGEX REPLACE "(..)" " \\1" bytes "${bytes}")
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

# 1. The package target makes the archive in the build folder.
file(REMOVE ${BUILD_DIR}/${archive})
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --config ${CONFIG}
    --target package
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status STREQUAL "0" OR NOT EXISTS ${BUILD_DIR}/${archive})
  file(GLOB made ${BUILD_DIR}/gradient_calibration-*)
  message(FATAL_ERROR "the package target (status ${status}) made no "
    "${archive}; made: ${made}\n${output}")
endif()

# 2. Its entries: all in the one folder, no absolute path, no "..", nothing
# of the build or source folder.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${BUILD_DIR}/${archive}
  OUTPUT_VARIABLE entries OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${archive} cannot be listed")
endif()
string(REGEX REPLACE "^/" "" build_path "${BUILD_DIR}")
string(REGEX REPLACE "^/" "" source_path "${SOURCE_DIR}")
string(REPLACE "\n" ";" entries "${entries}")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^${top}(/|$)" OR entry MATCHES "(^|/)[.][.](/|$)" OR
      entry MATCHES "[\\\\:]" OR entry MATCHES "(CMakeFiles|_CPack_Packages)")
    message(FATAL_ERROR "${archive} has the entry \"${entry}\"")
  endif()
  string(FIND "${entry}" "${build_path}" in_build)
  string(FIND "${entry}" "${source_path}" in_source)
  if(NOT in_build EQUAL -1 OR NOT in_source EQUAL -1)
    message(FATAL_ERROR "${archive} has the build machine's path \"${entry}\"")
  endif()
endforeach()

# 3. Unpacked, it holds the files expected and no other.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${BUILD_DIR}/${archive}
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${archive} cannot be unpacked")
endif()
set(root ${WORK_DIR}/${top})
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
file(GLOB outside RELATIVE ${WORK_DIR} ${WORK_DIR}/*)
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected OR NOT outside STREQUAL top)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${archive}: missing ${missing}; not expected ${extra}; "
    "at its top: ${outside}")
endif()

# 4. The program inside runs, from where it was unpacked.
set(run ${root}/${program} --version)
if(KIND STREQUAL "windows")
  if(NOT WINE)
    message(FATAL_ERROR "no wine to run ${program} with")
  endif()
  set(run ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d" ${WINE} ${run})
endif()
execute_process(COMMAND ${run} OUTPUT_VARIABLE printed ERROR_VARIABLE errors
  RESULT_VARIABLE status TIMEOUT 120)
string(REPLACE "\r\n" "\n" printed "${printed}")
if(NOT status STREQUAL "0" OR
    NOT printed STREQUAL "gradient_calibration ${VERSION}\n")
  message(FATAL_ERROR "${program} --version from ${archive}: status "
    "${status}, printed \"${printed}\"\n${errors}")
endif()

# The Windows program loads none of MinGW's libraries (lib*.dll) nor zlib's,
# which the zip does not hold: only the system's.
if(KIND STREQUAL "windows")
  execute_process(COMMAND ${OBJDUMP} -p ${root}/${program}
    OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  if(NOT status STREQUAL "0" OR NOT imports)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed or found no DLL")
  endif()
  foreach(import IN LISTS imports)
    if(import MATCHES "DLL Name: (lib|zlib)")
      message(FATAL_ERROR "${program} in ${archive} needs a DLL that it "
        "lacks: ${import}")
    endif()
  endforeach()
endif()

# Nor does the program name the folders it was built from (as __FILE__ or
# a debugging section would).
foreach(path BUILD_DIR SOURCE_DIR)
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" pattern "${${path}}")
  file(STRINGS ${root}/${program} named REGEX "${pattern}")
  if(named)
    list(GET named 0 named)
    message(FATAL_ERROR "${program} in ${archive} names ${${path}}: ${named}")
  endif()
endforeach()

# 5. The texts. Each names no folder of the build machine; in the zip each
# has CR LF line ends only.
set(texts ${found})
list(REMOVE_ITEM texts ${program})
foreach(text IN LISTS texts)
  file(READ ${root}/${text} content)
  foreach(path BUILD_DIR SOURCE_DIR)
    string(FIND "${content}" "${${path}}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${text} in ${archive} names ${${path}}")
    endif()
  endforeach()
  if(KIND STREQUAL "windows")
    spaced_bytes(${root}/${text} bytes)
    string(REPLACE " 0d 0a" "" bare "${bytes}")
    string(FIND "${bare}" " 0a" bare_lf)
    string(FIND "${bytes}" " 0d 0a" crlf)
    if(NOT bare_lf EQUAL -1 OR crlf EQUAL -1)
      message(FATAL_ERROR "${text} in ${archive} has not CR LF line ends "
        "only (a bare LF at byte ${bare_lf})")
    endif()
  endif()
endforeach()

# The operator's README and the program's licence as in the sources.
if(KIND STREQUAL "linux")
  set(copies "${docs}/README|doc/README" "${docs}/LICENSE|LICENSE")
else()
  set(copies "README.txt|doc/README" "LICENSE.txt|LICENSE")
endif()
foreach(copy IN LISTS copies)
  string(REPLACE "|" ";" copy "${copy}")
  list(GET copy 0 shipped)
  list(GET copy 1 source)
  # file(READ) drops CRs, so the zip's copy compares with its source.
  file(READ ${root}/${shipped} shipped_text)
  file(READ ${SOURCE_DIR}/${source} source_text)
  if(NOT shipped_text STREQUAL source_text)
    message(FATAL_ERROR "${shipped} in ${archive} is not ${source}")
  endif()
endforeach()

foreach(phrase IN LISTS license_phrases)
  string(REPLACE "|" ";" phrase "${phrase}")
  list(GET phrase 0 name)
  list(GET phrase 1 words)
  if("${licenses}/${name}" IN_LIST expected)
    file(READ ${root}/${licenses}/${name} content)
    string(FIND "${content}" "${words}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${licenses}/${name} in ${archive} lacks "
        "\"${words}\"")
    endif()
  endif()
endforeach()

# The manual page: the page of this version, and in the zip as plain ASCII
# text, without the escapes and overstriking of a terminal, and as HTML.
if(KIND STREQUAL "linux")
  file(READ ${root}/share/man/man1/gradient_calibration.1 page)
  if(NOT page MATCHES "\n[.]TH GRADIENT_CALIBRATION 1 [0-9-]+ \"gradient_calibration ${VERSION}\"")
    message(FATAL_ERROR "the manual page in ${archive} is not that of "
      "version ${VERSION}")
  endif()
else()
  # Tab, LF, CR and the printable ASCII characters only.
  spaced_bytes(${root}/gradient_calibration.txt page)
  if(page MATCHES " (0[0-8bcef]|1[0-9a-f]|7f|[89a-f][0-9a-f])")
    message(FATAL_ERROR "gradient_calibration.txt in ${archive} has the "
      "byte ${CMAKE_MATCH_1}: not plain text")
  endif()
  file(READ ${root}/gradient_calibration.txt page)
  file(READ ${root}/gradient_calibration.html html)
  if(NOT page MATCHES "NAME\n +gradient_calibration +- +recalibrate +MR" OR
      NOT page MATCHES "gradient_calibration ${VERSION}")
    message(FATAL_ERROR "gradient_calibration.txt in ${archive} is not the "
      "manual page of version ${VERSION}:\n${page}")
  endif()
  if(NOT html MATCHES "^<!DOCTYPE html>" OR
      NOT html MATCHES "<title>GRADIENT_CALIBRATION[(]1[)]</title>" OR
      NOT html MATCHES "recalibrate MR gradients" OR
      NOT html MATCHES "gradient_calibration ${VERSION}")
    message(FATAL_ERROR "gradient_calibration.html in ${archive} is not the "
      "manual page of version ${VERSION}")
  endif()
endif()
