# Install rules and the packages built from them.
#
# `cmake --install BUILD --prefix PREFIX` puts the program in PREFIX/bin, its manual page
# (gzipped) in PREFIX/share/man/man1, and the README, the copyright file and the changelog in
# PREFIX/share/doc/tandrel. `cpack -G DEB` in the build directory makes a Debian package of the
# same files under /usr. Included from the top-level CMakeLists.txt after every target is
# defined.

include(GNUInstallDirs)

# The project's own maintainer line; whoever builds packages of their own names themselves here.
set(TANDREL_PACKAGE_MAINTAINER "Tandrel developers <tandrel@users.noreply.github.com>"
    CACHE STRING "Maintainer of the packages: a name and an e-mail address in angle brackets")

# The list of what the last install from this build put in place, for the uninstall target;
# written at the end of every install but the staging of a package, which installs nothing on
# this machine. It is a list of the project's own, not CMake's install_manifest.txt, which every
# staging of a package (cpack) writes over.
set(TANDREL_INSTALLED_LIST ${CMAKE_BINARY_DIR}/tandrel_installed_files.txt)

# An install as root (sudo) leaves CMake's manifest in the build folder to root, and the next
# install or package made by the folder's owner would fail to write it at its end: it is
# removed first (the folder is its owner's) and written anew.
install(CODE "file(REMOVE \"${CMAKE_BINARY_DIR}/install_manifest.txt\")")
install(TARGETS tandrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (`cmake --install --strip`, and every package) also drops the compiler's
# version notes, as Debian's own packages do: they are of no use at run time.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tandrel>\"
                      RESULT_VARIABLE stripped)
      if(NOT stripped EQUAL 0)
        message(FATAL_ERROR \"could not strip the notes from the installed program\")
      endif()
    endif()")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page and the changelog are installed compressed as Debian wants them: gzip at its
# best with no name or time stamp inside, so the same sources give the same bytes.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
find_program(TANDREL_GZIP gzip)
if(TANDREL_GZIP)
  set(packagedDocs)
  foreach(doc ${PROJECT_SOURCE_DIR}/doc/tandrel.1 ${CMAKE_CURRENT_BINARY_DIR}/changelog)
    get_filename_component(docName ${doc} NAME)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/packaged/${docName}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaged
      COMMAND ${TANDREL_GZIP} -9 -n -c ${doc} > ${compressed}
      DEPENDS ${doc} VERBATIM)
    list(APPEND packagedDocs ${compressed})
  endforeach()
  add_custom_target(tandrel_packaged_docs ALL DEPENDS ${packagedDocs})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaged/tandrel.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/doc/tandrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The last rule: the list of this install, made anew (so that it is the installer's), unless
# the install is staged: under DESTDIR, or under the folder where CPack stages a package.
install(CODE "
  string(FIND \"\${CMAKE_INSTALL_PREFIX}/\" \"${CMAKE_BINARY_DIR}/_CPack_Packages/\" staged)
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT staged EQUAL 0)
    file(REMOVE \"${TANDREL_INSTALLED_LIST}\")
    string(REPLACE \";\" \"\\n\" listed \"\${CMAKE_INSTALL_MANIFEST_FILES}\")
    file(WRITE \"${TANDREL_INSTALLED_LIST}\" \"\${listed}\\n\")
  endif()")

# `cmake --build BUILD --target uninstall` removes what the last `cmake --install` from BUILD
# put in place (its list), and then the documentation folder once it is empty.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${TANDREL_INSTALLED_LIST}
          -P ${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake
  VERBATIM)

set(CPACK_PACKAGE_NAME tandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tandrel developers")
set(CPACK_PACKAGE_CONTACT "${TANDREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "synchronise the contents of two directory trees")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tandrel copies to each of two directory trees every file and subdirectory\n"
  "that only the other has, and replaces a file by the other side's file of\n"
  "the same name when that one carries a strictly later date and time. Pairs\n"
  "are given on the command line or listed in an options file, and a pair can\n"
  "be made one-way. Nothing is ever deleted, contents are never compared, and\n"
  "a replaced file is never left half written.")
set(CPACK_STRIP_FILES ON)
if(NOT CPACK_GENERATOR)
  set(CPACK_GENERATOR TGZ)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
  endif()
endif()

# Debian: tandrel_VERSION_ARCH.deb, with the run-time libraries it needs worked out by
# dpkg-shlibdeps (from dpkg-dev).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TANDREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
