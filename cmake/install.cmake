# What `cmake --install` puts where, and the Debian package CPack builds from
# it (`cpack -G DEB` in a build tree):
#   bin/mox                                    the launcher
#   libexec/mox/mox1, mox2                     the workers (found from bin/ by
#                                              MOX_WORKER_FROM_BIN)
#   share/man/man1/mox.1                       the man page (mox.1.gz under the
#                                              prefix /usr: the .deb, where
#                                              pages are compressed)
#   share/bash-completion/completions/mox      bash
#   share/zsh/vendor-completions/_mox          zsh, under the prefix /usr (the
#   share/zsh/site-functions/_mox                  .deb), elsewhere site-functions
#   share/fish/vendor_completions.d/mox.fish   fish
#   share/doc/mox/copyright                    the copyright file (Debian's
#                                              machine-readable format)
#   share/doc/mox/changelog.gz,                under the prefix /usr (the
#   share/lintian/overrides/mox                    .deb): the changelog and
#                                              the lintian warnings that are
#                                              meant (docs/packaging.md)
# The man page and the completions are the ones the build wrote from the
# command line's definition (launcher/CMakeLists.txt).
install(TARGETS mox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS mox1 mox2 RUNTIME DESTINATION ${MOX_WORKER_INSTALL_DIR})
install(FILES ${MOX_SHARE}/bash-completion/completions/mox
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${MOX_SHARE}/fish/vendor_completions.d/mox.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mox)
# zsh's own default directory for packages is site-functions; Debian's zsh
# reads vendor-completions instead, and a Debian package's man pages are
# compressed (gzip -9n: no name or time inside, so the package is the same
# from one build to the next). The prefix is known only when installing
# (cpack installs under /usr), so the choices are made then.
install(CODE "
  set(mox_man_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(mox_zsh_dir share/zsh/vendor-completions)
    set(mox_man_gz \"${CMAKE_CURRENT_BINARY_DIR}/mox.1.gz\")
    execute_process(COMMAND gzip -9n -c \"${MOX_SHARE}/man/man1/mox.1\"
                    OUTPUT_FILE \"\${mox_man_gz}\" RESULT_VARIABLE mox_gzip_status)
    if(NOT mox_gzip_status EQUAL 0)
      message(FATAL_ERROR \"gzip of the man page failed: \${mox_gzip_status}\")
    endif()
    file(INSTALL DESTINATION \"\${mox_man_dir}\" TYPE FILE FILES \"\${mox_man_gz}\")
    set(mox_changelog_gz \"${CMAKE_CURRENT_BINARY_DIR}/changelog.gz\")
    execute_process(COMMAND gzip -9n -c \"${CMAKE_SOURCE_DIR}/packaging/changelog\"
                    OUTPUT_FILE \"\${mox_changelog_gz}\" RESULT_VARIABLE mox_gzip_status)
    if(NOT mox_gzip_status EQUAL 0)
      message(FATAL_ERROR \"gzip of the changelog failed: \${mox_gzip_status}\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/doc/mox\" TYPE FILE
         FILES \"\${mox_changelog_gz}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/lintian/overrides\" TYPE FILE
         FILES \"${CMAKE_SOURCE_DIR}/packaging/lintian-overrides\" RENAME mox)
  else()
    set(mox_zsh_dir share/zsh/site-functions)
    file(INSTALL DESTINATION \"\${mox_man_dir}\" TYPE FILE
         FILES \"${MOX_SHARE}/man/man1/mox.1\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${mox_zsh_dir}\" TYPE FILE
       FILES \"${MOX_SHARE}/zsh/site-functions/_mox\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file archives of stored and squeezed entries")
# Lines of the extended description stay under 80 characters (lintian).
set(CPACK_PACKAGE_DESCRIPTION
    "mox adds files to an archive, lists, tests and extracts it, with two\nworker programs that paint their 80 x 25 text screen.")
set(CPACK_PACKAGE_CONTACT "MOX maintainers <maintainers@mox.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES TRUE)
# cpack writes the package and its work tree (_CPack_Packages) into the
# build tree, wherever it is run from.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
