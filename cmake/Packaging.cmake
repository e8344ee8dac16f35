# Install rules and packages. `cmake --install` and CPack use the same rules:
#   Linux (component app, a .deb):  bin/brimlet-server, share/brimlet-server/assets,
#     the desktop entry "Brimlet Server" and its icon, the license as the
#     package's copyright file.
#   macOS (component macos_bundle, a .dmg): "Brimlet Server.app" with
#     Contents/MacOS/brimlet-server, Contents/Resources/assets, the .icns and
#     Contents/Info.plist.
# The program finds its assets and settings folder from where it stands
# (src/app/Install.h), so these places and that code must agree; the
# packaging tests check both layouts. On Linux the bundle layout is installed
# only when asked for (--component macos_bundle), so it can be checked here.
include(GNUInstallDirs)

set(BRIMLET_APP_NAME "Brimlet Server")
set(BRIMLET_BUNDLE "${BRIMLET_APP_NAME}.app")
set(BRIMLET_BUNDLE_ID "com.brimlet.server")
set(BRIMLET_ICNS_NAME "BrimletServer.icns")
configure_file(${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in ${PROJECT_BINARY_DIR}/Info.plist @ONLY)

if(APPLE)
  set(bundle_only_when_asked "")
else()
  set(bundle_only_when_asked EXCLUDE_FROM_ALL)
endif()
install(TARGETS brimlet-server RUNTIME DESTINATION "${BRIMLET_BUNDLE}/Contents/MacOS"
        COMPONENT macos_bundle ${bundle_only_when_asked})
install(FILES ${PROJECT_BINARY_DIR}/Info.plist DESTINATION "${BRIMLET_BUNDLE}/Contents"
        COMPONENT macos_bundle ${bundle_only_when_asked})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets DESTINATION "${BRIMLET_BUNDLE}/Contents/Resources"
        COMPONENT macos_bundle ${bundle_only_when_asked})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/macos/${BRIMLET_ICNS_NAME} DESTINATION "${BRIMLET_BUNDLE}/Contents/Resources"
        COMPONENT macos_bundle ${bundle_only_when_asked})

if(NOT APPLE)
  install(TARGETS brimlet-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets DESTINATION ${CMAKE_INSTALL_DATADIR}/brimlet-server COMPONENT app)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/brimlet-server.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/brimlet-server.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps COMPONENT app)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright COMPONENT app)
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT app)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brimlet")
set(CPACK_PACKAGE_CONTACT "Brimlet maintainers <maintainers@brimlet.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Companion server for live-cam performers: tips become overlay reactions")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves the Brimlet control app on localhost, relays Chaturbate tips through the performer's tip rules to the overlay pages that OBS Studio shows, and prepares OBS over obs-websocket 5.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_PACKAGE_FILE_NAME "BrimletServer-${PROJECT_VERSION}")
  set(CPACK_DMG_VOLUME_NAME "${BRIMLET_APP_NAME}")
  # An unsigned bundle is refused outright on Apple silicon; sign it ad hoc
  # before it goes into the image.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/SignBundle.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  # Linked libraries are found by dpkg-shlibdeps; libcurl and libcrypto are
  # loaded at run time (dlopen), so no tool can see them and they are declared
  # here (libcurl 7.85 for the protocol lists the client sets; libcrypto 3 for
  # the OBS login), with the certificates the HTTPS calls need.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85), libssl3 | libssl3t64, ca-certificates")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "obs-studio")
endif()
include(CPack)
