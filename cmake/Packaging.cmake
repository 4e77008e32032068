# Installation of the manual page and the Debian package holding the tool
# and its manual page (`cpack -G DEB` in the build directory). The tool's
# own install rule lives with its target in src/.

# The package's prefix, and where the schema of --json's documents goes
# under it.
set(KVX_PACKAGE_PREFIX /usr)
set(KVX_SCHEMA_DESTINATION ${CMAKE_INSTALL_DATADIR}/kvxflash)
if(IS_ABSOLUTE "${KVX_SCHEMA_DESTINATION}")
  set(KVX_SCHEMA_PATH ${KVX_SCHEMA_DESTINATION}/kvxflash.schema.json)
else()
  set(KVX_SCHEMA_PATH ${KVX_PACKAGE_PREFIX}/${KVX_SCHEMA_DESTINATION}/kvxflash.schema.json)
endif()

# The page carries the version project() sets and the schema's path in the
# package.
set(KVX_MANPAGE_SOURCE ${PROJECT_BINARY_DIR}/docs/kvxflash.8)
configure_file(${PROJECT_SOURCE_DIR}/docs/kvxflash.8.in ${KVX_MANPAGE_SOURCE} @ONLY)
set(KVX_MANPAGE_DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# Debian installs manual pages compressed; -n keeps the time stamp and name
# out of the archive so that builds are reproducible.
find_program(KVX_GZIP gzip)
if(KVX_GZIP)
  set(KVX_MANPAGE_GZ ${PROJECT_BINARY_DIR}/docs/kvxflash.8.gz)
  add_custom_command(
    OUTPUT ${KVX_MANPAGE_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
    COMMAND ${KVX_GZIP} -9 -n -c ${KVX_MANPAGE_SOURCE} > ${KVX_MANPAGE_GZ}
    DEPENDS ${KVX_MANPAGE_SOURCE}
    COMMENT "Compressing the kvxflash(8) manual page"
    VERBATIM)
  add_custom_target(kvxflash_manpage ALL DEPENDS ${KVX_MANPAGE_GZ})
  install(FILES ${KVX_MANPAGE_GZ} DESTINATION ${KVX_MANPAGE_DESTINATION})
else()
  install(FILES ${KVX_MANPAGE_SOURCE} DESTINATION ${KVX_MANPAGE_DESTINATION})
endif()

set(CPACK_PACKAGE_NAME kvxflash)
set(CPACK_PACKAGE_VENDOR "kvxflash developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrite the BIOS of Zentrel RAID controllers")
set(CPACK_PACKAGE_DESCRIPTION
    "kvxflash writes a BIOS image (PCI option ROM) into the flash chip of\n\
every Zentrel RAID controller driven by the controller's kernel driver,\n\
after checking that the image is meant for the controller, and verifies\n\
it byte by byte. It can save the current ROM to a file first.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KVX_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kvxflash developers <kvxflash@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The package's architecture is the binary's, not the build machine's: the
# i386 build runs on a 64-bit host.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()

# dpkg-shlibdeps (with `file`) derives the library dependencies from the
# host's own packages, which only fit a native build and need dpkg-dev; a
# cross build, or a machine without those tools, states them instead.
find_program(KVX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KVX_FILE file)
if(NOT CMAKE_CROSSCOMPILING AND KVX_DPKG_SHLIBDEPS AND KVX_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libssl3, libstdc++6")
endif()

include(CPack)

# The contract of --json, for the scripts that read the tool's documents.
install(FILES ${PROJECT_SOURCE_DIR}/docs/kvxflash.schema.json DESTINATION ${KVX_SCHEMA_DESTINATION})
