# Installing like a desktop application: the program, its menu entry, icons, AppStream
# metadata and manual page under GNU directories (any prefix, DESTDIR respected), and a
# Debian package of the same files through CPack.
#
# Included at the end of the top-level CMakeLists.txt, once every target exists.

set(CMAKE_INSTALL_DOCDIR "share/doc/talvira-desktop" CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)

option(TALVIRA_INSTALL_LOCAL_SERVICE "Install the local dictation service beside the app" OFF)
set(TALVIRA_RELEASE_DATE "2026-12-15" CACHE STRING "Date of this version's release (YYYY-MM-DD)")
set(TALVIRA_PROJECT_LICENSE "LicenseRef-proprietary" CACHE STRING "The program's licence (SPDX expression)")
set(TALVIRA_PACKAGE_MAINTAINER "Talvira Desktop developers <desktop@talvira.com>" CACHE STRING
    "Maintainer of the Debian package")
set(TALVIRA_SCREENSHOT_BASE_URL "${TALVIRA_SITE_BASE_URL}/desktop/screenshots" CACHE STRING
    "Where the images of docs/screenshots are published, for the AppStream metadata")

set(APP_ID com.talvira.desktop)
set(DATA_SOURCE ${CMAKE_SOURCE_DIR}/data)
set(DATA_BUILD ${CMAKE_BINARY_DIR}/data)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)  # Debian: librsvg2-bin
find_program(GZIP gzip REQUIRED)

# The package and the program must never disagree about the version.
target_compile_definitions(talvira-desktop PRIVATE TALVIRA_PROJECT_VERSION="${PROJECT_VERSION}")

# --- icons: one SVG, PNGs of the usual sizes made from it -------------------------------------

set(ICON_SVG ${DATA_SOURCE}/icons/${APP_ID}.svg)
set(ICON_OUTPUTS)
foreach(size 16 22 24 32 48 64 128 256 512)
  set(png ${DATA_BUILD}/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DATA_BUILD}/icons/hicolor/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --keep-aspect-ratio --output ${png} ${ICON_SVG}
    DEPENDS ${ICON_SVG}
    COMMENT "Rendering the ${size}px icon")
  list(APPEND ICON_OUTPUTS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT app)
endforeach()
install(FILES ${ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT app)

# --- menu entry, AppStream metadata, manual page ---------------------------------------------

execute_process(COMMAND date -u -d "${TALVIRA_RELEASE_DATE}" -R
                OUTPUT_VARIABLE TALVIRA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(TALVIRA_PACKAGE_VERSION "${PROJECT_VERSION}-1")

configure_file(${DATA_SOURCE}/${APP_ID}.metainfo.xml.in ${DATA_BUILD}/${APP_ID}.metainfo.xml @ONLY)
execute_process(COMMAND date -u -d "${TALVIRA_RELEASE_DATE}" "+%B %Y"
                OUTPUT_VARIABLE TALVIRA_MANUAL_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${DATA_SOURCE}/talvira-desktop.1 ${DATA_BUILD}/talvira-desktop.1 @ONLY)
configure_file(${DATA_SOURCE}/copyright ${DATA_BUILD}/copyright @ONLY)
configure_file(${DATA_SOURCE}/changelog.Debian.in ${DATA_BUILD}/changelog.Debian @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/docs/talvira-local-service.1 ${DATA_BUILD}/talvira-local-service.1 @ONLY)
configure_file(${DATA_SOURCE}/changelog.local-service.Debian.in ${DATA_BUILD}/local-service/changelog.Debian @ONLY)

# Manual pages and the Debian changelog are installed compressed, reproducibly (no name or
# time stamp in the gzip header).
add_custom_command(
  OUTPUT ${DATA_BUILD}/talvira-desktop.1.gz
  COMMAND ${GZIP} -9nc ${DATA_BUILD}/talvira-desktop.1 > ${DATA_BUILD}/talvira-desktop.1.gz
  DEPENDS ${DATA_BUILD}/talvira-desktop.1
  COMMENT "Compressing the manual page")
add_custom_command(
  OUTPUT ${DATA_BUILD}/changelog.Debian.gz
  COMMAND ${GZIP} -9nc ${DATA_BUILD}/changelog.Debian > ${DATA_BUILD}/changelog.Debian.gz
  DEPENDS ${DATA_BUILD}/changelog.Debian
  COMMENT "Compressing the package changelog")

add_custom_command(
  OUTPUT ${DATA_BUILD}/talvira-local-service.1.gz
  COMMAND ${GZIP} -9nc ${DATA_BUILD}/talvira-local-service.1 > ${DATA_BUILD}/talvira-local-service.1.gz
  DEPENDS ${DATA_BUILD}/talvira-local-service.1
  COMMENT "Compressing the local service's manual page")
add_custom_command(
  OUTPUT ${DATA_BUILD}/local-service/changelog.Debian.gz
  COMMAND ${GZIP} -9nc ${DATA_BUILD}/local-service/changelog.Debian > ${DATA_BUILD}/local-service/changelog.Debian.gz
  DEPENDS ${DATA_BUILD}/local-service/changelog.Debian
  COMMENT "Compressing the local service package's changelog")

add_custom_target(talvira-data ALL
  DEPENDS ${ICON_OUTPUTS} ${DATA_BUILD}/talvira-desktop.1.gz ${DATA_BUILD}/changelog.Debian.gz
          ${DATA_BUILD}/talvira-local-service.1.gz ${DATA_BUILD}/local-service/changelog.Debian.gz)

install(TARGETS talvira-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
# The web part of the app, loaded by the program with its first page: a private module, not
# a library others link, so it lies one folder deeper than the linker's own and the package
# needs no ldconfig calls.
install(TARGETS talvira-desktop-web LIBRARY DESTINATION lib/talvira-desktop/modules COMPONENT app
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Remote control: the small sender a desktop's key binding runs, beside the app; the menu
# entry's action and the bus's service file (D-Bus activation) are written with the entry.
install(TARGETS talvira-desktop-remote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
# The menu entry's Exec names the installed program, so it is written at install time.
install(CODE "
  set(TALVIRA_ENTRY_TEMPLATE \"${DATA_SOURCE}/${APP_ID}.desktop.in\")
  set(TALVIRA_ENTRY_OUTPUT \"${DATA_BUILD}/installed/${APP_ID}.desktop\")
  set(TALVIRA_SERVICE_TEMPLATE \"${DATA_SOURCE}/${APP_ID}.service.in\")
  set(TALVIRA_SERVICE_OUTPUT \"${DATA_BUILD}/installed/${APP_ID}.service\")
  set(TALVIRA_ENTRY_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TALVIRA_ENTRY_DATADIR \"${CMAKE_INSTALL_DATADIR}\")" COMPONENT app)
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake COMPONENT app)
install(FILES ${DATA_BUILD}/${APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
install(FILES ${DATA_BUILD}/talvira-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT app)
install(FILES ${DATA_BUILD}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT app)
# Only the Debian package carries the Debian changelog.
install(FILES ${DATA_BUILD}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# --- the local dictation service: its own package ---------------------------------------------
# The program, its manual page and a systemd user unit (not enabled: the app starts the
# service on demand, and `systemctl --user enable` makes it start with the session).
# `cmake --install` puts it beside the app only with TALVIRA_INSTALL_LOCAL_SERVICE; the
# package always carries it.
if(TALVIRA_INSTALL_LOCAL_SERVICE)
  set(LOCAL_SERVICE_EXCLUDE)
else()
  set(LOCAL_SERVICE_EXCLUDE EXCLUDE_FROM_ALL)
endif()
install(TARGETS talvira-local-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT local-service ${LOCAL_SERVICE_EXCLUDE})
install(FILES ${DATA_BUILD}/talvira-local-service.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT local-service ${LOCAL_SERVICE_EXCLUDE})
install(CODE "
  set(TALVIRA_UNIT_TEMPLATE \"${DATA_SOURCE}/talvira-local-service.service.in\")
  set(TALVIRA_UNIT_OUTPUT \"${DATA_BUILD}/installed/talvira-local-service.service\")
  set(TALVIRA_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT local-service ${LOCAL_SERVICE_EXCLUDE})
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/user_unit.cmake COMPONENT local-service ${LOCAL_SERVICE_EXCLUDE})
install(FILES ${DATA_BUILD}/copyright DESTINATION share/doc/talvira-local-service
        COMPONENT local-service ${LOCAL_SERVICE_EXCLUDE})
install(FILES ${DATA_BUILD}/local-service/changelog.Debian.gz DESTINATION share/doc/talvira-local-service
        COMPONENT local-service-debian EXCLUDE_FROM_ALL)

# --- the Debian package ----------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvira-desktop)
set(CPACK_PACKAGE_VENDOR Talvira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own synopsis line; no shared summary is set, so
# CPack puts none in front of them.
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "voice dictation into any application\n\
Talvira turns speech into text on the Linux desktop. Hold or press a\n\
global keyboard shortcut, speak, and the words appear in the application\n\
that had the focus, on the clipboard, or in a small overlay to copy from.\n\
The audio is transcribed by the Talvira dictation service, or offline by\n\
the talvira-local-service package; the program lives in the tray.")
set(CPACK_PACKAGE_CONTACT "${TALVIRA_PACKAGE_MAINTAINER}")
# Installed through DESTDIR with the real prefix, so what is written at install time (the menu
# entry's Exec) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

# Two packages, one per component group: the app (talvira-desktop) and the local dictation
# service (talvira-local-service). Either installs without the other.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app debian local-service local-service-debian)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME talvira-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME talvira-desktop)
set(CPACK_DEBIAN_LOCALSERVICE_PACKAGE_NAME talvira-local-service)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVIRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TALVIRA_SITE_BASE_URL}")
# Libraries the program links are found by dpkg-shlibdeps; the tray library is loaded at
# run time, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1")
# The English model is read at run time, so it is named here.
set(CPACK_DEBIAN_LOCALSERVICE_PACKAGE_DEPENDS "pocketsphinx-en-us")
set(CPACK_DEBIAN_LOCALSERVICE_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_LOCALSERVICE_DESCRIPTION
    "offline dictation service for Talvira\n\
The Talvira dictation service running on this computer: English speech is\n\
turned into text offline with PocketSphinx, with no account and no network,\n\
or handed to a whisper server of your choice. The Talvira app starts it when\n\
This computer is chosen as its dictation service; a systemd user unit, not\n\
enabled by default, starts it with the session instead.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
cpack_add_component_group(desktop)
cpack_add_component_group(localservice)
cpack_add_component(app GROUP desktop)
cpack_add_component(debian GROUP desktop)
cpack_add_component(local-service GROUP localservice)
cpack_add_component(local-service-debian GROUP localservice)
