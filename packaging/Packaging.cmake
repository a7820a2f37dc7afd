# Desktop integration and the Debian package (cpack -G DEB, or the "package" target).
# The program reads its look from a file named "ex" in its working directory, so the
# menu entry starts it in the folder that holds the shipped style sheet.
set(KORVEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/app/ex DESTINATION share/korvel)
foreach(size 48 128 256)
  install(FILES ${KORVEL_PACKAGING_DIR}/icons/korvel-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME korvel.png)
endforeach()
# The entry names the data folder of the prefix it is installed to, which for the
# package is not the prefix of the build.
install(CODE "
  set(KORVEL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/share/korvel\")
  configure_file(\"${KORVEL_PACKAGING_DIR}/korvel.desktop.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/korvel.desktop\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/korvel.desktop DESTINATION share/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "Brenmoor")
set(CPACK_PACKAGE_VERSION 1.1.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brenmoor device manager for Dante audio networks")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvel lists the Brenmoor devices on a Dante network and configures Brenmoor's\n four-channel input box through the local ConMon server.")
set(CPACK_PACKAGE_CONTACT "Brenmoor support <support@brenmoor.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_STRIP_FILES ON)
include(CPack)
