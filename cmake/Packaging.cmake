# Installation and packaging: both libraries with their soname, the public
# header and the simulated card's control header, pkg-config files, a CMake
# package (find_package(biosflash) gives biosflash::biosflash and
# biosflash::biosflash-sim) and the command line; a Debian package by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BIOSFLASH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/biosflash)

install(TARGETS biosflash biosflash-sim EXPORT biosflashTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/lib_bios.h sim/bios_sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The tools find the libraries beside them wherever the tree is installed.
file(RELATIVE_PATH BIOSFLASH_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(biosflash_tool biosflash_tool_sim PROPERTIES
  INSTALL_RPATH "$ORIGIN/${BIOSFLASH_BIN_TO_LIB}")
install(TARGETS biosflash_tool biosflash_tool_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT biosflashTargets NAMESPACE biosflash:: DESTINATION ${BIOSFLASH_CMAKE_DIR})
configure_package_config_file(cmake/biosflashConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/biosflashConfig.cmake
  INSTALL_DESTINATION ${BIOSFLASH_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/biosflashConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/biosflashConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/biosflashConfigVersion.cmake DESTINATION ${BIOSFLASH_CMAKE_DIR})

# pkg-config files that find the tree from their own place, so that an
# install with --prefix or DESTDIR stays usable.
file(RELATIVE_PATH BIOSFLASH_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
foreach(pc biosflash biosflash-sim)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME biosflash)
set(CPACK_PACKAGE_VENDOR "biosflash developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "BIOS flash library of the torv-x86 card, its simulated card and the biosflash tool")
set(CPACK_PACKAGE_INSTALL_DIRECTORY biosflash)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "biosflash developers <biosflash@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3")
include(CPack)

# Checks of the installed tree and of the package, run by ctest after a full
# build. Both need the whole build (they install it).
if(BIOS_BUILD_TESTS)
  set(BIOSFLASH_CHECK_CFLAGS "")
  if(BIOS_SANITIZE)
    set(BIOSFLASH_CHECK_CFLAGS "-fsanitize=address,undefined")
  endif()
  add_test(NAME Packaging.InstallAndBuildOutsideTheTree
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/install_check.sh ${CMAKE_BINARY_DIR}
            "${BIOSFLASH_CHECK_CFLAGS}")
  add_test(NAME Packaging.DebianPackage
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/package_check.sh ${CMAKE_BINARY_DIR})
endif()
