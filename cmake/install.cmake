# Installation and packaging rules.
#
# cmake --install (make install PREFIX=...) puts the two programs and the
# launcher in bin/ and the manual pages in share/man/man1/ under the prefix;
# cpack -G DEB (make package) makes a Debian package of the same files
# under /usr.
include(GNUInstallDirs)

# Everything installed is in one component, which is what the package holds
# (see CPACK_INSTALL_CMAKE_PROJECTS below).
install(TARGETS qox-alrm qox-ctrl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qox)
# The launcher finds its two programs in its own directory, so it goes
# beside them.
install(TARGETS qox-pair RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qox)

# Manual pages go out compressed as Debian ships them: gzip -9n leaves out
# the name and time stamp, so the same page always gives the same bytes.
# man and mandoc read the .gz directly. Without gzip they go out as they are.
set(QOX_MAN_PAGES qox-alrm.1 qox-ctrl.1 qox-pair.1)
find_program(QOX_GZIP gzip)
set(qox_man_files "")
foreach(page ${QOX_MAN_PAGES})
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  if(QOX_GZIP)
    # Compressed in a copy: gzip replaces the file that it is given.
    set(staged ${CMAKE_BINARY_DIR}/man-pages/${page})
    add_custom_command(OUTPUT ${staged}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man-pages
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${staged}
      COMMAND ${QOX_GZIP} -9nf ${staged}
      DEPENDS ${source}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
    list(APPEND qox_man_files ${staged}.gz)
  else()
    list(APPEND qox_man_files ${source})
  endif()
endforeach()
add_custom_target(qox-man ALL DEPENDS ${qox_man_files})
install(FILES ${qox_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT qox)

# Debian package: make package, or cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME qox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qox developers")
set(CPACK_PACKAGE_CONTACT "qox developers <qox@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# One string: a semicolon here would split it into a CMake list.
set(CPACK_PACKAGE_DESCRIPTION "qox-alrm sends an alarm event every period, 10 to 2000 ms, while it is\n\
enabled. qox-ctrl turns single key presses into commands for it and shows on\n\
one status line how many events have arrived. The two talk one byte at a time\n\
over a pair of named pipes, and qox-pair starts both on a private pair.")
set(CPACK_GENERATOR DEB)
# cpack installs into its staging tree through the build's install script,
# which writes the list of what it installed beside the build. Naming the
# component makes that list install_manifest_qox.txt, so the package run
# leaves install_manifest.txt, the list make uninstall removes, alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};qox;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qox developers <qox@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps on the installed programs (libc6 and
# what the C++ toolchain links in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
