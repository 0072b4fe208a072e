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
# puts in its prefix, go beside the program in the build folder and into
# the documentation. DCMTK's CMake package lies in the prefix's
# lib/cmake/dcmtk, in its cmake for Windows.
if(static_libraries AND build_images)
  if(WIN32)
    set(dependency_licenses "${DCMTK_DIR}/../licenses")
  else()
    set(dependency_licenses "${DCMTK_DIR}/../../../licenses")
  endif()
  get_filename_component(dependency_licenses "${dependency_licenses}"
    ABSOLUTE)
  if(NOT EXISTS ${dependency_licenses}/dcmtk.txt)
    message(FATAL_ERROR "The static DCMTK of ${DCMTK_DIR} has no licences in "
      "${dependency_licenses}: build it with tools/build-static-dependencies")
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
include(CPack)
