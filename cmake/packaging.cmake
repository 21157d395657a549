# The Debian package of the native program: cpack -G DEB in the build tree gives
# package/orthoshim-init_<version>_<arch>.deb.
include(GNUInstallDirs)

# The manual page and the changelog as Debian ships them: compressed, with no name or time in the
# gzip header (gzip -n), so the bytes depend on the text alone.
find_program(ORTHOSHIM_GZIP gzip)
configure_file(packaging/orthoshim-init.1.in orthoshim-init.1 @ONLY)
set(manual_page ${CMAKE_CURRENT_BINARY_DIR}/orthoshim-init.1.gz)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${manual_page}
  COMMAND ${ORTHOSHIM_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/orthoshim-init.1 > ${manual_page}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/orthoshim-init.1 VERBATIM)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${ORTHOSHIM_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${changelog}
  DEPENDS packaging/changelog VERBATIM)
add_custom_target(orthoshim_documents ALL DEPENDS ${manual_page} ${changelog})
# What cmake --install installs is there once the program is: a build of that target alone will do.
add_dependencies(orthoshim-init orthoshim_documents)

install(TARGETS orthoshim-init RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The user page, with the pictures it shows beside it where its links find them.
install(FILES packaging/copyright README.md ${changelog}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
install(FILES docs/warning-box.png docs/warning-box-english.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orthoshim developers <dev@orthoshim.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "resets the Orthoshim spell-check settings file to its defaults")
# The extended description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "orthoshim-init puts orthoshim.ini, the per-user settings file of the Orthoshim
spell-check library, into its default state: it erases the five sections it
manages and writes their default entries, leaving every other section as it
was. The file goes into $HOME, or into the documents folder of xdg-user-dirs.")
find_program(ORTHOSHIM_DPKG_COMMAND dpkg)
if(ORTHOSHIM_DPKG_COMMAND)
  execute_process(COMMAND ${ORTHOSHIM_DPKG_COMMAND} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's path, for the tests.
set(ORTHOSHIM_DEB_FILE
  ${CMAKE_BINARY_DIR}/package/${PROJECT_NAME}_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# cpack stamps the package's members with this time.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackTime.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{SOURCE_DATE_EPOCH} ${ORTHOSHIM_SOURCE_DATE_EPOCH})\n")
include(CPack)
