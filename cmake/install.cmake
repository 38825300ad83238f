# The installed package: the library with its CMake package and pkg-config file, the udev rules for
# the bridges and the virtual board's scenarios. The programs and the shared libraries install from
# their own folders.
include(CMakePackageConfigHelpers)

set(VANTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vantrel)
install(EXPORT vantrelTargets NAMESPACE vantrel:: DESTINATION ${VANTREL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vantrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/vantrelConfig.cmake
                              INSTALL_DESTINATION ${VANTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/vantrelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/vantrelConfig.cmake ${PROJECT_BINARY_DIR}/cmake/vantrelConfigVersion.cmake
        DESTINATION ${VANTREL_CMAKE_DIR})

# pkg-config finds the prefix from the file's own place, so a tree installed with --prefix works too.
set(VANTREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VANTREL_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${VANTREL_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VANTREL_PC_PREFIX_FROM_PCDIR "${VANTREL_PC_PREFIX_FROM_PCDIR}")
# A program linked through it carries the library directory in its run-time search path, where the
# library finds our CP2112 libraries; not for a system directory, which the loader searches anyway.
set(VANTREL_PC_RPATH "-Wl,-rpath,\${libdir} ")
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(VANTREL_PC_RPATH "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${PROJECT_BINARY_DIR}/cmake/vantrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/vantrel.pc DESTINATION ${VANTREL_PC_DIR})

# udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d; under another prefix the file is installed
# for the administrator to copy (see the README).
set(VANTREL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rules for the bridges are installed")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/70-vantrel.rules DESTINATION ${VANTREL_UDEV_RULES_DIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/vboard/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel/scenarios
        FILES_MATCHING PATTERN "*.json")

# The JSON Schema of vantrel's --json outputs, for scripts that check what they read.
install(FILES ${PROJECT_SOURCE_DIR}/docs/vantrel.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel)
