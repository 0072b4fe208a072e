# Install rules and the Debian package.
#
#   cmake --install build --prefix P   puts the program in P/bin, its manual
#     page in P/share/man/man1, README and licence in
#     P/share/doc/gradient_calibration, and the library of the pure parts
#     with its headers and CMake package files in P/lib and P/include;
#   cpack --config build/CPackConfig.cmake   makes the .deb packages.

include(CMakePackageConfigHelpers)

install(TARGETS gradient_calibration
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES gradient_calibration.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES README.md LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# find_package(gradient_calibration) gives gradient_calibration::calibration_arithmetic.
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/gradient_calibration)
install(TARGETS calibration_arithmetic EXPORT gradient_calibration_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES src/calibration_types.h src/phantom_catalogue.h
  src/recalibration.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gradient_calibration
  COMPONENT development)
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
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gradient-calibration)
set(CPACK_PACKAGE_VENDOR "the gradient_calibration authors")
set(CPACK_PACKAGE_CONTACT "the gradient_calibration authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "MR scanner gradient calibration from a phantom measurement")
set(CPACK_PACKAGE_DESCRIPTION
  "Asks at the console which phantom was scanned, the gradient calibration values in force and the sizes measured along the three gradient directions, and prints the corrected values.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME gradient-calibration)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME gradient-calibration-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev")
include(CPack)
