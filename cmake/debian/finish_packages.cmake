# Run by CPack once it has made the Debian packages: finishes the library
# packages where CPack's DEB generator cannot.
# - CPack gives a package holding a library under /usr/lib maintainer
#   scripts that only run ldconfig; the packages' ldconfig trigger does that
#   already, and a postrm keeps a removed package in the config-files state
#   until it is purged. They are left out.
# - The libraries and their development files sit in the multiarch
#   directories, so those packages say Multi-Arch: same.
cmake_policy(VERSION 3.25)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb --field ${deb} Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT package IN_LIST CPACK_BIOSFLASH_MULTIARCH_SAME)
    continue()
  endif()
  set(root ${deb}.tree)
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${root}/DEBIAN/postinst ${root}/DEBIAN/postrm)
  file(READ ${root}/DEBIAN/control control)
  string(STRIP "${control}" control)
  file(WRITE ${root}/DEBIAN/control "${control}\nMulti-Arch: same\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${root} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${root})
endforeach()
