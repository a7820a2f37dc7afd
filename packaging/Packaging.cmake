# Desktop integration and the Debian package (cpack -G DEB, or the "package" target).
# The program reads its look from a file named "ex" in its working directory, so the
# menu entry starts it in the folder that holds the shipped style sheet.
set(KORVEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KORVEL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${KORVEL_PACKAGING_OUT})

install(FILES ${PROJECT_SOURCE_DIR}/app/ex DESTINATION share/korvel)
foreach(size 48 128 256)
  install(FILES ${KORVEL_PACKAGING_DIR}/icons/korvel-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME korvel.png)
endforeach()
# The entry names the data folder of the prefix it is installed to, which for the
# package is not the prefix of the build. It is written straight into the install tree, so
# that two installs at once (a package being made, an install check) share no file.
install(CODE "
  set(KORVEL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/share/korvel\")
  set(korvel_entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/korvel.desktop\")
  message(STATUS \"Installing: \${korvel_entry}\")
  configure_file(\"${KORVEL_PACKAGING_DIR}/korvel.desktop.in\" \"\${korvel_entry}\" @ONLY)
")
install(FILES ${KORVEL_PACKAGING_DIR}/io.github.korvel.korvel.metainfo.xml DESTINATION share/metainfo)

# Debian's machine-readable copyright file, made from the licence so the two never differ:
# the licence text below its title and copyright line, each line indented, blank lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE korvel_license)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n" "" korvel_license_body "${korvel_license}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${korvel_license}")
set(korvel_copyright_holder "${CMAKE_MATCH_1}")
string(STRIP "${korvel_license_body}" korvel_license_body)
string(REPLACE "\n\n" "\n.\n" korvel_license_body "${korvel_license_body}")
string(REPLACE "\n" "\n " korvel_license_body "${korvel_license_body}")
file(WRITE ${KORVEL_PACKAGING_OUT}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Korvel
Upstream-Contact: Korvel developers <korvel-developers@users.noreply.github.com>
Source: https://github.com/korvel/korvel

Files: *
Copyright: ${korvel_copyright_holder}
License: Expat
 ${korvel_license_body}
")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${KORVEL_PACKAGING_OUT}/copyright DESTINATION share/doc/korvel)

# The manual page and the changelog, compressed the way Debian wants them (no time stamp).
add_custom_command(OUTPUT ${KORVEL_PACKAGING_OUT}/korvel.1.gz
                   COMMAND gzip -9nc ${KORVEL_PACKAGING_DIR}/korvel.1 > ${KORVEL_PACKAGING_OUT}/korvel.1.gz
                   DEPENDS ${KORVEL_PACKAGING_DIR}/korvel.1 VERBATIM)
add_custom_command(OUTPUT ${KORVEL_PACKAGING_OUT}/changelog.gz
                   COMMAND gzip -9nc ${KORVEL_PACKAGING_DIR}/changelog > ${KORVEL_PACKAGING_OUT}/changelog.gz
                   DEPENDS ${KORVEL_PACKAGING_DIR}/changelog VERBATIM)
add_custom_target(korvel_docs ALL DEPENDS ${KORVEL_PACKAGING_OUT}/korvel.1.gz ${KORVEL_PACKAGING_OUT}/changelog.gz)
install(FILES ${KORVEL_PACKAGING_OUT}/korvel.1.gz DESTINATION share/man/man1)
install(FILES ${KORVEL_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/korvel)

# Packaging takes what the build made: cpack (and the package check) does not rebuild the
# whole tree, tests included, first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "Korvel developers")
set(CPACK_PACKAGE_VERSION 1.1.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device manager for Brenmoor devices on Dante audio networks")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvel lists the Brenmoor devices on a Dante network and configures\n Brenmoor's four-channel input box through the local ConMon server.")
set(CPACK_PACKAGE_CONTACT "Korvel developers <korvel-developers@users.noreply.github.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/korvel/korvel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# avahi-daemon for discovery; Qt's Wayland plugin for a native Wayland session.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, qtwayland5")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package as Debian's tools judge it: lintian without errors or warnings, the menu entry
# and the AppStream metadata valid.
if(KORVEL_BUILD_TESTS)
  add_test(NAME package_lintian
           COMMAND ${KORVEL_PACKAGING_DIR}/check-package.sh ${CMAKE_BINARY_DIR} ${KORVEL_PACKAGING_DIR})
  set_tests_properties(package_lintian PROPERTIES TIMEOUT 300 LABELS package)
endif()
