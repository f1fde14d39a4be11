# Installation and packaging: both libraries with their soname, the public
# header and the simulated card's control header (in an include directory of
# its own), pkg-config files, a CMake package (find_package(biosflash) gives
# biosflash::biosflash and biosflash::biosflash-sim), the two tools with a
# manual page each and bash completion; Debian packages by CPack.
#
# Install components, one Debian package each:
#   lib      libbiosflash0          the card library
#   dev      libbiosflash-dev       lib_bios.h, the card library's link, .pc, CMake package
#   tool     biosflash              the card tool
#   simlib   libbiosflash-sim0      the simulated-card library
#   simdev   libbiosflash-sim-dev   bios_sim.h, the simulated-card library's link, .pc
#   simtool  biosflash-sim          the tool on the simulated card

# Libraries go into the multiarch directory (lib/x86_64-linux-gnu) wherever
# the compiler has one, as Debian keeps them, under every prefix: GNUInstallDirs
# alone chooses it only for the prefix /usr, not for the packages' /usr given
# at packaging time. Chosen once per build tree (a tree configured before
# kept lib); -DCMAKE_INSTALL_LIBDIR still decides.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT BIOSFLASH_LIBDIR_CHOSEN)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
      CACHE PATH "Object code libraries (LIBDIR)" FORCE)
  endif()
  set(BIOSFLASH_LIBDIR_CHOSEN ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BIOSFLASH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/biosflash)
set(BIOSFLASH_SIM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/biosflash-sim)
set(BIOSFLASH_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc)

install(TARGETS biosflash EXPORT biosflashTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES include/lib_bios.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
target_include_directories(biosflash-sim PUBLIC $<INSTALL_INTERFACE:${BIOSFLASH_SIM_INCLUDEDIR}>)
install(TARGETS biosflash-sim EXPORT biosflash-simTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simlib NAMELINK_COMPONENT simdev)
install(FILES sim/bios_sim.h DESTINATION ${BIOSFLASH_SIM_INCLUDEDIR} COMPONENT simdev)

# The tools find the libraries beside them wherever the tree is installed
# (the card tool loads its library at run time through the same path).
file(RELATIVE_PATH BIOSFLASH_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(biosflash_tool biosflash_tool_sim PROPERTIES
  INSTALL_RPATH "$ORIGIN/${BIOSFLASH_BIN_TO_LIB}")
install(TARGETS biosflash_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS biosflash_tool_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simtool)

install(EXPORT biosflashTargets NAMESPACE biosflash:: DESTINATION ${BIOSFLASH_CMAKE_DIR}
  COMPONENT dev)
install(EXPORT biosflash-simTargets NAMESPACE biosflash:: DESTINATION ${BIOSFLASH_CMAKE_DIR}
  COMPONENT simdev)
configure_package_config_file(cmake/biosflashConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/biosflashConfig.cmake
  INSTALL_DESTINATION ${BIOSFLASH_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/biosflashConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/biosflashConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/biosflashConfigVersion.cmake DESTINATION ${BIOSFLASH_CMAKE_DIR}
  COMPONENT dev)

# pkg-config files written when they are installed, with the prefix of that
# install (/usr for the packages, or cmake --install --prefix), so that
# pkg-config gives plain paths and leaves out the system directories.
set(BIOSFLASH_PCS biosflash biosflash-sim)
set(BIOSFLASH_PC_COMPONENTS dev simdev)
foreach(pc component IN ZIP_LISTS BIOSFLASH_PCS BIOSFLASH_PC_COMPONENTS)
  install(CODE "block(PROPAGATE CMAKE_INSTALL_MANIFEST_FILES)
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    set(CMAKE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
    set(PROJECT_VERSION ${PROJECT_VERSION})
    set(pc \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc\")
    message(STATUS \"Installing: \${pc}\")
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/${pc}.pc.in \"\${pc}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
    endblock()" COMPONENT ${component})
endforeach()

# A manual page per tool, made from its --help and its commands' at build
# time with the sections a help text lacks (exit status, environment, files,
# examples: cmake/man/<tool>.h2m), and bash completion (which reads the
# commands and options from --help as well). The help shows the default trace
# log under the home directory, written ~ here.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(BIOSFLASH_COMPLETION tools/biosflash/biosflash.bash-completion)
set(BIOSFLASH_TOOLS biosflash_tool biosflash_tool_sim)
set(BIOSFLASH_TOOL_COMPONENTS tool simtool)
foreach(tool component IN ZIP_LISTS BIOSFLASH_TOOLS BIOSFLASH_TOOL_COMPONENTS)
  get_target_property(name ${tool} OUTPUT_NAME)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.1)
  set(commands ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.commands.h2m)
  set(tool_env ${CMAKE_COMMAND} -E env --unset=XDG_STATE_HOME HOME=~)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${tool_env} ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DOUT=${commands}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/manpage_commands.cmake
    COMMAND ${tool_env} ${HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
            "--name=read, program, verify, erase and write-protect the BIOS flashes of a torv-x86 card"
            --include=${CMAKE_CURRENT_SOURCE_DIR}/cmake/man/${name}.h2m
            --include=${commands} --output=${page} $<TARGET_FILE:${tool}>
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${tool} cmake/manpage_commands.cmake cmake/man/${name}.h2m VERBATIM)
  add_custom_target(${name}-manpage ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  install(FILES ${BIOSFLASH_COMPLETION} RENAME ${name}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ${component})
endforeach()

# Each package's copyright file and changelog, as Debian keeps them.
configure_file(cmake/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP} -9nkf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(biosflash-changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)

set(BIOSFLASH_COMPONENTS lib dev tool simlib simdev simtool)
set(BIOSFLASH_PACKAGES libbiosflash0 libbiosflash-dev biosflash
  libbiosflash-sim0 libbiosflash-sim-dev biosflash-sim)
foreach(component package IN ZIP_LISTS BIOSFLASH_COMPONENTS BIOSFLASH_PACKAGES)
  install(FILES cmake/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${BIOSFLASH_DOC_DIR}/${package} COMPONENT ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME biosflash)
set(CPACK_PACKAGE_VENDOR "biosflash developers")
set(CPACK_PACKAGE_INSTALL_DIRECTORY biosflash)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "biosflash developers <biosflash@example.org>")
set(CPACK_DEBIAN_PACKAGE_SOURCE biosflash)
# Binaries stripped (the debug information stays in the build tree; CPack's
# -dbgsym packages list their files by the build machine's absolute paths);
# Depends computed from the binaries, shlibs files for the libraries; the
# packages of one build depend on each other at exactly their version.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The simulated card's tool links the simulated-card library of this build,
# found by dpkg-shlibdeps where it was built; its package depends on that
# library's package by the component dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
set(CPACK_COMPONENT_SIMDEV_DEPENDS simlib dev)
set(CPACK_COMPONENT_SIMTOOL_DEPENDS simlib)
# The library packages tell ldconfig through a trigger, and list the
# library's symbols with the version each first came in
# (cmake/debian/<package>.symbols: a new exported function goes there too).
foreach(component package IN ZIP_LISTS BIOSFLASH_COMPONENTS BIOSFLASH_PACKAGES)
  if(component MATCHES "lib$")
    string(TOUPPER ${component} COMPONENT)
    configure_file(cmake/debian/${package}.symbols ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/symbols
      COPYONLY)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers
      ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/symbols)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  endif()
endforeach()
# Without CPack's ldconfig scripts, and Multi-Arch: same (see the script).
set(CPACK_BIOSFLASH_MULTIARCH_SAME libbiosflash0 libbiosflash-dev libbiosflash-sim0 libbiosflash-sim-dev)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/finish_packages.cmake)

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SIMLIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SIMDEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_SIMTOOL_PACKAGE_SECTION devel)
set(BIOSFLASH_ABOUT
  "The library reads, programs, verifies, erases and write-protects the two\n"
  "SPI flash chips (primary and golden) that hold the BIOS of the torv-x86\n"
  "card of a modular network switch.")
string(CONCAT CPACK_DEBIAN_LIB_DESCRIPTION
  "BIOS flash library of the torv-x86 card\n" ${BIOSFLASH_ABOUT} "\n"
  "This is the card library; the card's platform libraries provide the\n"
  "platform services it needs when it is loaded on the card.")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "BIOS flash library of the torv-x86 card - development files\n" ${BIOSFLASH_ABOUT} "\n"
  "This package holds the public C header lib_bios.h, the pkg-config file\n"
  "and the CMake package (find_package(biosflash)).")
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
  "operator tool for the BIOS flashes of the torv-x86 card\n"
  "biosflash shows the card's flashes, their versions and protection, reads,\n"
  "programs with progress, verifies, erases and write-protects them and\n"
  "makes and checks BIOS images. It runs on the card; elsewhere it says that\n"
  "the card's platform services are missing.")
string(CONCAT CPACK_DEBIAN_SIMLIB_DESCRIPTION
  "BIOS flash library of the torv-x86 card on a simulated card\n" ${BIOSFLASH_ABOUT} "\n"
  "This library is built from the same code over a simulated card (SPI\n"
  "controller, two flash chips, FPGA and platform services kept in a state\n"
  "directory), so that programs run and are tested on an ordinary machine.")
string(CONCAT CPACK_DEBIAN_SIMDEV_DESCRIPTION
  "BIOS flash library on a simulated card - development files\n" ${BIOSFLASH_ABOUT} "\n"
  "This package holds the simulated card's control header\n"
  "biosflash-sim/bios_sim.h, its pkg-config file and its CMake targets.")
string(CONCAT CPACK_DEBIAN_SIMTOOL_DESCRIPTION
  "operator tool for the BIOS flashes on a simulated torv-x86 card\n"
  "biosflash-sim is the biosflash tool built on the simulated-card library: it\n"
  "shows, reads, programs, verifies, erases and write-protects the flashes of\n"
  "a simulated card kept in a state directory ($BIOS_SIM_DIR or ~/.bios-sim).")
include(CPack)

# Checks of the installed tree and of the packages, run by ctest after a full
# build. Both need the whole build (they install it).
if(BIOS_BUILD_TESTS)
  set(BIOSFLASH_CHECK_CFLAGS "")
  set(BIOSFLASH_SANITIZED 0)
  if(BIOS_SANITIZE)
    set(BIOSFLASH_CHECK_CFLAGS "-fsanitize=address,undefined")
    set(BIOSFLASH_SANITIZED 1)
  endif()
  add_test(NAME Packaging.InstallAndBuildOutsideTheTree
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/install_check.sh ${CMAKE_BINARY_DIR}
            "${BIOSFLASH_CHECK_CFLAGS}")
  # The optimised builds without the sanitizers are hardened.
  set(BIOSFLASH_HARDENED 0)
  if(NOT BIOS_SANITIZE AND NOT BIOS_FUZZ)
    set(BIOSFLASH_HARDENED "$<BOOL:${BIOS_OPTIMISED}>")
  endif()
  add_test(NAME Packaging.DebianPackages
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/package_check.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION} ${BIOSFLASH_SANITIZED} ${BIOSFLASH_HARDENED})
endif()
