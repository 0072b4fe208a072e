# Install rules and the Debian packages.
#
#   cmake --install build --prefix P   puts the program in P/bin, its manual
#     page in P/share/man/man1, the operator's README and the licence in
#     P/share/doc/gradient_calibration, and the library of the pure parts
#     with its headers and CMake package files in P/<libdir> and P/include
#     (<libdir> is lib/<multiarch triplet> on Debian and its derivatives,
#     lib elsewhere);
#   cpack --config build/CPackConfig.cmake   makes the .deb packages, with
#     the files Debian wants in its own forms (see below).

include(CMakePackageConfigHelpers)

# Where dpkg-buildflags is found, the shipped code of an optimised build gets
# the flags that Debian builds its own packages with (stack protector, format
# checks, RELRO, file paths relative to the sources, ...). The build type
# keeps choosing -g and -O, and CMakeLists.txt sets _FORTIFY_SOURCE.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(hardened AND DPKG_BUILDFLAGS AND NOT CMAKE_CROSSCOMPILING)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status STREQUAL "0")
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|[DU]_FORTIFY_SOURCE(=.*)?)$")
    set(debian_${kind} ${flags})
  endforeach()
  set(shipped calibration_arithmetic gradient_calibration_core
    gradient_calibration)
  set(linked gradient_calibration)
  if(build_image_module)
    list(APPEND shipped gradient_calibration_image_code
      gradient_calibration_images)
    list(APPEND linked gradient_calibration_images)
  elseif(build_images)
    list(APPEND shipped gradient_calibration_image_code)
  endif()
  foreach(target IN LISTS shipped)
    foreach(flag IN LISTS debian_CPPFLAGS debian_CXXFLAGS)
      target_compile_options(${target} PRIVATE "$<${optimised}:${flag}>")
    endforeach()
  endforeach()
  foreach(target IN LISTS linked)
    foreach(flag IN LISTS debian_LDFLAGS)
      target_link_options(${target} PRIVATE "$<${optimised}:${flag}>")
    endforeach()
  endforeach()
endif()

# The changelog is where a new version is written down: its latest entry
# must be for the version of project(), and the manual page takes its date.
set(changelog_source ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog.in)
file(READ ${changelog_source} changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${changelog_source})
if(NOT changelog MATCHES "^gradient-calibration \\(([^)]+)\\)")
  message(FATAL_ERROR "${changelog_source} does not begin with an entry "
    "\"gradient-calibration (<version>) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The latest entry of ${changelog_source} is for "
    "version ${CMAKE_MATCH_1}, but the project is version "
    "${PROJECT_VERSION}: write the changelog entry of the new version.")
endif()
if(NOT changelog MATCHES
    "\n -- [^\n]+  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "The latest entry of ${changelog_source} has no "
    "trailer line \" -- <maintainer>  <day>, <d> <Mon> <yyyy> ...\"")
endif()
set(day ${CMAKE_MATCH_1})
set(month_name ${CMAKE_MATCH_2})
set(year ${CMAKE_MATCH_3})
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND month_names ${month_name} month)
if(month EQUAL -1)
  message(FATAL_ERROR "${changelog_source}: no month \"${month_name}\"")
endif()
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month 0${month})
endif()
string(LENGTH "${day}" day_digits)
if(day_digits EQUAL 1)
  set(day 0${day})
endif()
set(MANUAL_PAGE_DATE ${year}-${month}-${day})
set(manual_page ${CMAKE_CURRENT_BINARY_DIR}/gradient_calibration.1)
configure_file(gradient_calibration.1.in ${manual_page} @ONLY)

install(TARGETS gradient_calibration
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The module that the program loads for its runs with images and reports,
# in the program's own folder below the library folder.
if(build_image_module)
  install(TARGETS gradient_calibration_images
    LIBRARY DESTINATION ${image_module_folder} COMPONENT runtime)
endif()
# The manual page and the documentation as they are; the Debian packages have
# their own forms of them.
install(FILES ${manual_page}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documentation)
install(FILES doc/README LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documentation)
# The static binary and the Windows program with images have DCMTK, libpng
# and zlib linked in: their licences, which tools/build-static-dependencies
# puts in its prefix, go beside the program in the build folder and into the
# documentation.
set(dependency_licenses)
if(static_libraries AND build_images)
  # In the prefix given, where DCMTK's package files lie in lib/cmake/dcmtk
  # (or, built for Windows, in cmake/).
  foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
    if(EXISTS ${prefix}/licenses/dcmtk.txt)
      set(dependency_licenses ${prefix}/licenses)
      break()
    endif()
  endforeach()
  if(NOT dependency_licenses)
    get_filename_component(dependency_licenses
      "${DCMTK_DIR}/../../../licenses" ABSOLUTE)
  endif()
  if(NOT EXISTS ${dependency_licenses}/dcmtk.txt)
    message(FATAL_ERROR "The static DCMTK of ${DCMTK_DIR} has no licences in "
      "${dependency_licenses} nor in CMAKE_PREFIX_PATH: build it with "
      "tools/build-static-dependencies")
  endif()
  file(COPY ${dependency_licenses}/ DESTINATION
    ${CMAKE_CURRENT_BINARY_DIR}/licenses)
  install(DIRECTORY ${dependency_licenses}/
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses COMPONENT documentation)
endif()

# find_package(gradient_calibration) gives gradient_calibration::calibration_arithmetic.
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/gradient_calibration)
install(TARGETS calibration_arithmetic EXPORT gradient_calibration_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# The headers keep their wings (calculator/, base/), as they include each
# other; a header of the old flat names stands for each public one, so that
# <gradient_calibration/recalibration.h> is included as before.
install(FILES src/calculator/calibration_types.h
  src/calculator/phantom_catalogue.h src/calculator/plausibility.h
  src/calculator/recalibration.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gradient_calibration/calculator
  COMPONENT development)
install(FILES src/base/channels.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gradient_calibration/base
  COMPONENT development)
foreach(public_header calibration_types phantom_catalogue plausibility
    recalibration)
  set(forwarder
    ${CMAKE_CURRENT_BINARY_DIR}/public_headers/${public_header}.h)
  file(CONFIGURE OUTPUT ${forwarder} CONTENT
    "// The installed name of calculator/${public_header}.h.
#include \"calculator/${public_header}.h\"
")
  install(FILES ${forwarder}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gradient_calibration
    COMPONENT development)
endforeach()
install(EXPORT gradient_calibration_targets
  NAMESPACE gradient_calibration::
  DESTINATION ${package_dir} COMPONENT development)
configure_package_config_file(cmake/gradient_calibrationConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/gradient_calibrationConfig.cmake
  INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/gradient_calibrationConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/gradient_calibrationConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/gradient_calibrationConfigVersion.cmake
  DESTINATION ${package_dir} COMPONENT development)

# Two Debian packages: the program for the operator, and the library with its
# headers for those who build against it. Debian names take no underscore.
set(runtime_package gradient-calibration)
set(development_package gradient-calibration-dev)

# The packager's contact, in the Maintainer field and the changelog. The
# project has no address of its own: the default one lies in the reserved
# domain .invalid, which no mail ever reaches.
set(GRADIENT_CALIBRATION_MAINTAINER
  "the gradient_calibration authors <nobody@gradient-calibration.invalid>"
  CACHE STRING
  "The Debian packages' maintainer, as \"Name <address>\"")
if(NOT GRADIENT_CALIBRATION_MAINTAINER MATCHES
    "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "GRADIENT_CALIBRATION_MAINTAINER is "
    "\"${GRADIENT_CALIBRATION_MAINTAINER}\"; it must have the form "
    "\"Name <address>\", such as \"Jane Doe <jane@example.org>\".")
endif()

# Debian wants in /usr/share/doc/<package> of each package a copyright file
# in its machine-readable format and the changelog, compressed, and the
# manual page compressed too. These are made in the build tree; their
# install rules are EXCLUDE_FROM_ALL, so `cmake --install` leaves them out,
# while CPack, which installs one component at a time, gets them.
set(debian_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)

# The copyright file is made from LICENSE: its copyright line, and the text
# below it with each line indented and each empty line a lone ".".
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\"")
endif()
set(copyright_holders "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" licence_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
configure_file(cmake/debian/copyright.in ${debian_dir}/copyright @ONLY)
configure_file(${changelog_source} ${debian_dir}/changelog @ONLY)

# Compressed without a name or time stamp, so the same sources give the same
# package bytes.
find_program(GZIP gzip)
if(GZIP)
  add_custom_command(OUTPUT ${debian_dir}/changelog.gz
    COMMAND ${GZIP} -9nkf ${debian_dir}/changelog
    DEPENDS ${debian_dir}/changelog VERBATIM)
  add_custom_command(OUTPUT ${debian_dir}/gradient_calibration.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${manual_page} ${debian_dir}
    COMMAND ${GZIP} -9nf ${debian_dir}/gradient_calibration.1
    DEPENDS ${manual_page} VERBATIM)
  add_custom_target(debian_files ALL DEPENDS
    ${debian_dir}/changelog.gz ${debian_dir}/gradient_calibration.1.gz)

  install(FILES ${debian_dir}/gradient_calibration.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT runtime EXCLUDE_FROM_ALL)
  install(FILES doc/README ${debian_dir}/copyright ${debian_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${runtime_package}
    COMPONENT runtime EXCLUDE_FROM_ALL)
  install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${development_package}
    COMPONENT development EXCLUDE_FROM_ALL)
else()
  message(STATUS "gzip not found: the Debian packages will lack their "
    "changelog and manual page")
endif()

# The release archives of the builds that travel, made by the package target
# (`cmake --build build --target package`) from the install rules of their
# own component, release, which `cmake --install` leaves out:
#   the static Linux binary: gradient_calibration-<version>-linux-<cpu>.tar.gz,
#     laid out as an installed tree (bin/, share/man/man1/,
#     share/doc/gradient_calibration/), which runs where it is unpacked;
#   the Windows program: gradient_calibration-<version>-windows-<cpu>.zip, in
#     one folder: the program, the manual page as plain text and as HTML, the
#     operator's README, the licence and the licences of what is linked in,
#     every text with CR LF line ends and named *.txt or *.html, so that a
#     double click opens it on Windows.
# The dynamic Linux build makes the Debian packages instead.
set(release_archive)
if(WIN32)
  set(release_archive ZIP)
  set(release_system windows)
elseif(GRADIENT_CALIBRATION_STATIC AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(release_archive TGZ)
  set(release_system linux)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" release_processor)
if(release_processor MATCHES "^(amd64|x64)$")
  set(release_processor x86_64)
endif()

# The licences of the libraries linked in: those of the prefix, less
# SQLite's where the build keeps no history.
set(release_licenses)
if(dependency_licenses)
  file(GLOB release_licenses ${dependency_licenses}/*)
  if(NOT build_history)
    list(FILTER release_licenses EXCLUDE REGEX "/sqlite[^/]*$")
  endif()
endif()

if(release_archive STREQUAL "TGZ")
  install(TARGETS gradient_calibration RUNTIME
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT release EXCLUDE_FROM_ALL)
  install(FILES ${manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT release EXCLUDE_FROM_ALL)
  install(FILES doc/README LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT release EXCLUDE_FROM_ALL)
  if(release_licenses)
    install(FILES ${release_licenses}
      DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses
      COMPONENT release EXCLUDE_FROM_ALL)
  endif()
elseif(release_archive STREQUAL "ZIP")
  set(missing_for_zip)
  # The texts are written at build time into release/ of the build folder,
  # each by cmake/windows_text.cmake: {name in the zip, what it is made from,
  # and the formatter, if any}.
  set(windows_texts
    "README.txt|${CMAKE_CURRENT_SOURCE_DIR}/doc/README|"
    "LICENSE.txt|${CMAKE_CURRENT_SOURCE_DIR}/LICENSE|")
  foreach(license IN LISTS release_licenses)
    get_filename_component(name ${license} NAME)
    if(NOT name MATCHES "[.]txt$")
      string(APPEND name .txt)
    endif()
    list(APPEND windows_texts "licenses/${name}|${license}|")
  endforeach()
  # libgcc, libstdc++ and winpthreads, and MinGW-w64's start-up code, are
  # linked into a program linked statically (the tool chain's -static):
  # their licences, as Debian's MinGW-w64 packages give them, go along.
  if(MINGW AND CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
    find_file(GRADIENT_CALIBRATION_MINGW_RUNTIME_LICENSE copyright
      PATHS /usr/share/doc/mingw-w64-x86-64-dev /usr/share/doc/mingw-w64-common
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
      DOC "The licence of MinGW-w64's runtime and winpthreads")
    find_file(GRADIENT_CALIBRATION_GCC_RUNTIME_LICENSE copyright
      PATHS /usr/share/doc/gcc-mingw-w64-base
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
      DOC "The licence of GCC's runtime libraries for MinGW-w64")
    foreach(runtime mingw-w64-runtime:MINGW gcc-runtime:GCC)
      string(REGEX REPLACE ":.*" "" name ${runtime})
      string(REGEX REPLACE ".*:" "" variable ${runtime})
      set(variable GRADIENT_CALIBRATION_${variable}_RUNTIME_LICENSE)
      if(${variable})
        list(APPEND windows_texts "licenses/${name}.txt|${${variable}}|")
      else()
        list(APPEND missing_for_zip
          "the licence of the ${name} (Debian's copyright file; set ${variable})")
      endif()
    endforeach()
  endif()
  # The manual page: as text with groff (package groff-base), as HTML with
  # mandoc (package mandoc).
  find_program(GROFF groff)
  find_program(MANDOC mandoc)
  foreach(formatter GROFF:txt MANDOC:html)
    string(REGEX REPLACE ":.*" "" program ${formatter})
    string(REGEX REPLACE ".*:" "" suffix ${formatter})
    if(${program})
      list(APPEND windows_texts
        "gradient_calibration.${suffix}|${manual_page}|-D${program}=${${program}}")
    else()
      string(TOLOWER ${program} name)
      list(APPEND missing_for_zip "${name}, for the manual page as ${suffix}")
    endif()
  endforeach()

  set(release_texts)
  foreach(text IN LISTS windows_texts)
    string(REPLACE "|" ";" text "${text}")
    list(GET text 0 name)
    list(GET text 1 source)
    list(GET text 2 formatter)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/release/${name})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${output}
        ${formatter} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_text.cmake
      DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_text.cmake
      VERBATIM)
    list(APPEND release_texts ${output})
    get_filename_component(folder ${name} DIRECTORY)
    if(NOT folder)
      set(folder .)
    endif()
    install(FILES ${output} DESTINATION ${folder}
      COMPONENT release EXCLUDE_FROM_ALL)
  endforeach()
  add_custom_target(windows_texts ALL DEPENDS ${release_texts})

  # A zip without one of its parts is not made: packaging fails, naming it.
  if(missing_for_zip)
    list(JOIN missing_for_zip "; " missing_for_zip)
    message(STATUS "Not found: ${missing_for_zip}. The Windows zip cannot "
      "be made without them")
    install(CODE "message(FATAL_ERROR \"The Windows zip lacks what was not \"
      \"found when configuring: ${missing_for_zip}\")"
      COMPONENT release EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS gradient_calibration RUNTIME DESTINATION .
    COMPONENT release EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${runtime_package})
set(CPACK_PACKAGE_VENDOR "the gradient_calibration authors")
set(CPACK_PACKAGE_CONTACT "${GRADIENT_CALIBRATION_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GRADIENT_CALIBRATION_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Each package's Description: the synopsis, then the extended description.
# CPACK_PACKAGE_DESCRIPTION_SUMMARY stays unset, or CPack would put it before
# both as one synopsis for the two.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "MR scanner gradient calibration from a phantom measurement
A console calculator for one step in calibrating the gradients of an MR
scanner. It asks which phantom was scanned, the gradient calibration values
in force (grdunt and grnorm) and the sizes measured along the three gradient
directions, and prints the corrected values.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${development_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The static library needs only the C++ standard library, which comes with
# the C++ compiler, as for Debian's other C++ development packages.
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "MR scanner gradient calibration from a phantom measurement - library
The pure parts of gradient_calibration: the catalogue of phantoms with their
true sizes, the recalibration of grdunt and grnorm from the sizes measured,
and the plausibility checks behind its warnings. A static C++17 library with
its headers and a CMake package, for programs that compute with them:
find_package(gradient_calibration) gives the target
gradient_calibration::calibration_arithmetic.")
# Where a release archive is made, it is the package target's; cpack -G DEB
# still makes the Debian packages. The archive takes only the release
# component, in one tree (cmake/cpack_archive.cmake, read by cpack for each
# generator).
if(release_archive)
  set(CPACK_GENERATOR ${release_archive})
  set(CPACK_PACKAGE_FILE_NAME
    gradient_calibration-${PROJECT_VERSION}-${release_system}-${release_processor})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_archive.cmake)
  configure_file(cmake/cpack_archive.cmake.in ${CPACK_PROJECT_CONFIG_FILE}
    @ONLY)
endif()
include(CPack)
