# Installation and packaging rules.
#
# cmake --install (make install PREFIX=...) puts the two programs and the
# launcher in bin/, the manual pages in share/man/man1/ and the copyright
# and changelog in share/doc/qox/ under the prefix;
# cpack -G DEB (make package) makes a Debian package of the same files
# under /usr.
include(GNUInstallDirs)

# Everything installed is in one component, which is what the package holds
# (see CPACK_INSTALL_CMAKE_PROJECTS below).
install(TARGETS qox-alrm qox-ctrl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qox)
# The launcher finds its two programs in its own directory, so it goes
# beside them.
install(TARGETS qox-pair RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qox)

# Manual pages and the changelog go out compressed as Debian ships them:
# gzip -9n leaves out the name and time stamp, so the same file always gives
# the same bytes. man and mandoc read the .gz directly. Without gzip the
# files go out as they are.
find_program(QOX_GZIP gzip)
# Sets out_var to what is installed for source: a compressed copy in
# staged_dir, or source itself.
function(qox_compressed source staged_dir out_var)
  if(NOT QOX_GZIP)
    set(${out_var} ${source} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${source} NAME)
  # Compressed in a copy: gzip replaces the file that it is given.
  set(staged ${staged_dir}/${name})
  add_custom_command(OUTPUT ${staged}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${staged_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${staged}
    COMMAND ${QOX_GZIP} -9nf ${staged}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${out_var} ${staged}.gz PARENT_SCOPE)
endfunction()

set(QOX_MAN_PAGES qox-alrm.1 qox-ctrl.1 qox-pair.1)
set(qox_man_files "")
foreach(page ${QOX_MAN_PAGES})
  qox_compressed(${CMAKE_SOURCE_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man-pages compressed)
  list(APPEND qox_man_files ${compressed})
endforeach()
add_custom_target(qox-man ALL DEPENDS ${qox_man_files})
install(FILES ${qox_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT qox)

# The licence in Debian's machine-readable form and the changelog in
# Debian's format, under share/doc/qox as a package has them.
qox_compressed(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/doc changelog_file)
add_custom_target(qox-doc ALL DEPENDS ${changelog_file})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${changelog_file}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT qox)

# The checks of Debian's lintian that this package answers on purpose, each
# with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME qox COMPONENT qox)

# Everything the rules above install, and nothing else: make install and
# make package build this target only.
add_custom_target(qox-installed)
add_dependencies(qox-installed qox-alrm qox-ctrl qox-pair qox-man qox-doc)

# Debian package: make package, or cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME qox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qox developers")
set(CPACK_PACKAGE_CONTACT "qox developers <qox@example.org>")
# Debian's synopsis has no leading article.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "periodic alarm and its keyboard control, talking over two FIFOs")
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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qox developers <qox@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps on the installed programs (libc6 and
# what the C++ toolchain links in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
