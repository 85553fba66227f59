# SPDX-License-Identifier: MIT
# Installation layout and the Debian package (cpack -G DEB).
#
#   bin/tolvane, bin/tolvane-server
#   lib/tolvane/tolvane-application.so        (the tray application; CMAKE_INSTALL_LIBDIR)
#   share/applications/tolvane.desktop          (also the vornik: URL handler)
#   share/icons/hicolor/scalable/apps/tolvane.svg
#   share/icons/hicolor/NxN/apps/tolvane.png    (when rsvg-convert is there at build time)
#   share/man/man1/tolvane.1.gz, tolvane-server.1.gz
#   share/doc/tolvane/README.md, copyright
include(GNUInstallDirs)

install(TARGETS tolvane tolvane-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The tray application, loaded by bin/tolvane from this folder (see app/CMakeLists.txt).
install(TARGETS tolvane_application LIBRARY DESTINATION ${TOLVANE_APPLICATION_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/shell/tolvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(TOLVANE_ICON_SVG ${PROJECT_SOURCE_DIR}/packaging/tolvane.svg)
install(FILES ${TOLVANE_ICON_SVG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Bitmap sizes for menus and docks that do not draw SVG. rsvg-convert (librsvg2-bin) is
# small; without it only the scalable icon is installed.
find_program(TOLVANE_RSVG_CONVERT rsvg-convert)
set(TOLVANE_ICON_SIZES 16 22 24 32 48 64 128 256)
if(TOLVANE_RSVG_CONVERT)
  set(icon_pngs)
  foreach(size IN LISTS TOLVANE_ICON_SIZES)
    set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/tolvane.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${TOLVANE_RSVG_CONVERT} --width ${size} --height ${size} --format png
              --output ${png} ${TOLVANE_ICON_SVG}
      DEPENDS ${TOLVANE_ICON_SVG}
      COMMENT "Rendering the ${size}x${size} application icon"
      VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(tolvane_icons ALL DEPENDS ${icon_pngs})
else()
  message(STATUS "rsvg-convert not found: installing the scalable icon only")
endif()

# Manual pages: the version filled in, compressed as Debian keeps them (gzip -9n: no
# name or time stamp, so the package is reproducible).
find_program(TOLVANE_GZIP gzip REQUIRED)
set(man_pages)
foreach(page tolvane.1 tolvane-server.1)
  set(source ${PROJECT_SOURCE_DIR}/packaging/man/${page})
  set(filled ${PROJECT_BINARY_DIR}/man/${page})
  configure_file(${source} ${filled} @ONLY)
  add_custom_command(OUTPUT ${filled}.gz
    COMMAND ${TOLVANE_GZIP} -9n -c ${filled} > ${filled}.gz
    DEPENDS ${filled}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND man_pages ${filled}.gz)
endforeach()
add_custom_target(tolvane_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian keeps the licence as the package's copyright file.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "The Tolvane developers")
set(CPACK_PACKAGE_CONTACT "The Tolvane developers <tolvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop assistant for any application, with a self-hostable server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tolvane lives in the tray of an X11 desktop. Alt+Space in any application opens a\n\
small panel with that application's selected text; a typed or spoken request is\n\
answered by the server and the answer is pasted back. tolvane --ask asks from a\n\
terminal. tolvane-server is a self-hostable service that speaks the same protocol.")
# Library dependencies come from the binaries themselves (dpkg-shlibdeps). Named here is
# what they load at run time without linking it: the xcb platform plugin and the OpenSSL
# TLS backend of Qt (which loads libssl3 itself), libcurl4 (loaded by the command line's
# ask, service/curl_library.h), the speech model and the accessibility bus.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libssl3, libcurl4, pocketsphinx-en-us, at-spi2-core")
# Opening the browser and the settings pages; the icon theme the icons go into.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, hicolor-icon-theme")
include(CPack)
