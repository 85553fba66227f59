# SPDX-License-Identifier: MIT
# Installation layout and the Debian package (cpack -G DEB).
#
#   bin/tolvane, bin/tolvane-server
#   lib/tolvane/tolvane-application.so        (the tray application; CMAKE_INSTALL_LIBDIR)
#   lib/tolvane/tolvane-whisper.so            (the Whisper speech backend: package
#                                               tolvane-whisper, which depends on libtorch)
#   share/applications/org.tolvane.Tolvane.desktop   (also the vornik: URL handler)
#   share/applications/tolvane.desktop          (its old name, hidden: for what names it)
#   share/metainfo/org.tolvane.Tolvane.metainfo.xml  (AppStream, for software centres)
#   share/icons/hicolor/scalable/apps/tolvane.svg
#   share/icons/hicolor/NxN/apps/tolvane.png    (when rsvg-convert is there at build time)
#   share/man/man1/tolvane.1.gz, tolvane-server.1.gz
#   share/doc/tolvane/README.md, copyright
include(GNUInstallDirs)

install(TARGETS tolvane tolvane-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The tray application, loaded by bin/tolvane from this folder (see app/CMakeLists.txt).
install(TARGETS tolvane_application LIBRARY DESTINATION ${TOLVANE_APPLICATION_INSTALL_DIR})
# Beside it, where the application looks for it (desktop/speech/whisper_backend.cpp); a
# package of its own, so the program installs and runs without libtorch.
if(TARGET tolvane_whisper)
  install(TARGETS tolvane_whisper LIBRARY DESTINATION ${TOLVANE_APPLICATION_INSTALL_DIR} COMPONENT whisper)
endif()
# The reverse-DNS application id (config/app_id.h holds the same): the desktop entry's and
# the metainfo's names, which the desktop portals and software centres go by.
set(TOLVANE_APP_ID org.tolvane.Tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/shell/${TOLVANE_APP_ID}.desktop ${PROJECT_SOURCE_DIR}/packaging/tolvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The release is the project's version; its date stays in the source file.
configure_file(${PROJECT_SOURCE_DIR}/packaging/${TOLVANE_APP_ID}.metainfo.xml
               ${PROJECT_BINARY_DIR}/${TOLVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${TOLVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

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
# The Debian package that holds `file` on this system, or `fallback` where dpkg cannot
# tell (a file that is missing or not installed by a package). Package names differ
# between releases (Debian 13: libssl3t64, libcurl4t64, the Qt SVG plugins moved to
# qt6-svg-plugins), so they are read off the system the package is built on.
function(tolvane_package_of file fallback out)
  set(name ${fallback})
  if(file AND EXISTS "${file}")
    file(REAL_PATH "${file}" real)
    execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner RESULT_VARIABLE status
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND owner MATCHES "^([^:, ]+)")
      set(name ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Library dependencies come from the binaries themselves (dpkg-shlibdeps). Named here is
# what they load at run time without linking it: the xcb platform plugin, the OpenSSL
# TLS backend of Qt (which loads libssl itself), the SVG plugins that draw the desktop
# theme's symbolic icons, libcurl (loaded by the command line's ask,
# service/curl_library.h), the speech model and the accessibility bus.
find_library(TOLVANE_LIBSSL_RUNTIME NAMES libssl.so.3)
find_library(TOLVANE_LIBCURL_RUNTIME NAMES libcurl.so.4)
set(qt_plugins "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}")
tolvane_package_of("${TOLVANE_LIBSSL_RUNTIME}" libssl3 ssl_package)
tolvane_package_of("${TOLVANE_LIBCURL_RUNTIME}" libcurl4 curl_package)
tolvane_package_of("${qt_plugins}/imageformats/libqsvg.so" libqt6svg6 svg_package)
tolvane_package_of("${qt_plugins}/platforms/libqxcb.so" qt6-qpa-plugins qpa_package)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${qpa_package}, ${svg_package}, ${ssl_package}, ${curl_package}, pocketsphinx-en-us, at-spi2-core")
message(STATUS "Package run-time dependencies: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
# Opening the browser and the settings pages; the icon theme the icons go into.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, hicolor-icon-theme")

# The Whisper backend as a second package: tolvane-whisper, with libtorch (found by
# dpkg-shlibdeps from the module) and OpenBLAS, which libtorch takes through libblas.so.3
# without naming it (the reference BLAS would satisfy it, several times slower).
if(TARGET tolvane_whisper)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified whisper)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME tolvane)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SUGGESTS tolvane-whisper)
  set(CPACK_DEBIAN_WHISPER_PACKAGE_NAME tolvane-whisper)
  set(CPACK_DEBIAN_WHISPER_PACKAGE_SECTION utils)
  find_library(TOLVANE_OPENBLAS_RUNTIME NAMES libopenblas.so.0
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread NO_DEFAULT_PATH)
  tolvane_package_of("${TOLVANE_OPENBLAS_RUNTIME}" libopenblas0-pthread openblas_package)
  set(CPACK_DEBIAN_WHISPER_PACKAGE_DEPENDS "tolvane (= ${PROJECT_VERSION}), ${openblas_package}")
  set(CPACK_DEBIAN_WHISPER_DESCRIPTION
      "Whisper speech recognition for Tolvane's dictation\n\
Runs OpenAI's Whisper models (downloaded from Hugging Face in safetensors form) on\n\
the CPU with libtorch, in place of PocketSphinx, when a model is present.")
  message(STATUS "Whisper package run-time dependencies: ${CPACK_DEBIAN_WHISPER_PACKAGE_DEPENDS} (and libtorch)")
endif()
include(CPack)
