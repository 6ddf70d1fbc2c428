# Install rules: the libraries (src/CMakeLists.txt), the public headers, the CMake
# package, the pkg-config file, the udev rule and the documents.
#   cmake --install <build> --prefix <prefix>
# installs everything; the components Runtime and Development split it for packagers.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvoUsb
    CACHE STRING "Where the CMake package is installed, below the prefix")
set(ORVO_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    CACHE STRING "Where orvousb.pc is installed, below the prefix")
set(ORVO_INSTALL_UDEVRULESDIR lib/udev/rules.d
    CACHE STRING "Where the udev rule is installed, below the prefix (Linux)")
set(ORVO_LIBUSB_MIN_VERSION 1.0.21)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zarel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT Development
        FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
install(FILES ${ORVO_GENERATED_INCLUDEDIR}/zarel/export.hpp ${ORVO_GENERATED_INCLUDEDIR}/zarel/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarel
        COMPONENT Development)

# CMake package
foreach(target IN LISTS orvo_shipped)
  orvo_export_set_of(${target} export)
  install(EXPORT ${export}
          NAMESPACE Zarel::
          DESTINATION ${ORVO_INSTALL_CMAKEDIR}
          COMPONENT Development)
endforeach()
if(ORVO_WITH_LIBUSB)
  set(ORVO_WITH_LIBUSB_BOOL TRUE)
else()
  set(ORVO_WITH_LIBUSB_BOOL FALSE)
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/OrvoUsbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrvoUsbConfig.cmake
  INSTALL_DESTINATION ${ORVO_INSTALL_CMAKEDIR})
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(orvo_compatibility SameMinorVersion)  # as the SONAME: 0.x minors are not compatible
else()
  set(orvo_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/OrvoUsbConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${orvo_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/OrvoUsbConfig.cmake ${PROJECT_BINARY_DIR}/OrvoUsbConfigVersion.cmake
        DESTINATION ${ORVO_INSTALL_CMAKEDIR}
        COMPONENT Development)

# pkg-config: relocatable, so that `cmake --install --prefix` anywhere gives a working file.
if(IS_ABSOLUTE "${ORVO_INSTALL_PKGCONFIGDIR}")
  set(ORVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH orvo_pc_up "/prefix/${ORVO_INSTALL_PKGCONFIGDIR}" "/prefix")
  string(REGEX REPLACE "/$" "" orvo_pc_up "${orvo_pc_up}")
  set(ORVO_PC_PREFIX "\${pcfiledir}/${orvo_pc_up}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(ORVO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(ORVO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# What a static link needs besides liborvousb.a: the C++ run-time (a plain-C host's
# compiler driver does not add it) and libusb, named through its own pkg-config file so
# that its flags are the installed libusb's, not this build machine's.
set(orvo_pc_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(FILTER orvo_pc_runtime EXCLUDE REGEX "^(c|gcc|gcc_s|gcc_eh|pthread)$")  # a C link has these already
list(REMOVE_DUPLICATES orvo_pc_runtime)
list(TRANSFORM orvo_pc_runtime PREPEND "-l")
list(JOIN orvo_pc_runtime " " orvo_pc_runtime)
set(ORVO_PC_LIBS_PRIVATE "Libs.private: ${orvo_pc_runtime}\n")
if(ORVO_WITH_LIBUSB)
  string(APPEND ORVO_PC_LIBS_PRIVATE "Requires.private: libusb-1.0 >= ${ORVO_LIBUSB_MIN_VERSION}\n")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvousb.pc.in ${PROJECT_BINARY_DIR}/orvousb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvousb.pc
        DESTINATION ${ORVO_INSTALL_PKGCONFIGDIR}
        COMPONENT Development)

# Access to real devices for the logged-in user (see README.md).
set(orvo_udev_rule ${PROJECT_SOURCE_DIR}/packaging/udev/70-orvo-usb.rules)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND EXISTS ${orvo_udev_rule})
  install(FILES ${orvo_udev_rule} DESTINATION ${ORVO_INSTALL_UDEVRULESDIR} COMPONENT Runtime)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT Runtime)
