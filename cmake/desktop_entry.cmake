# Runs at install time (cmake --install, CPack): writes the menu entry and the session
# bus's service file (D-Bus activation) with Exec naming the program where it is being
# installed, so any prefix works, also one chosen only at install time and one whose bin
# folder is not on PATH. Set before it runs: TALVIRA_ENTRY_TEMPLATE, TALVIRA_ENTRY_OUTPUT,
# TALVIRA_SERVICE_TEMPLATE, TALVIRA_SERVICE_OUTPUT, TALVIRA_ENTRY_BINDIR, TALVIRA_ENTRY_DATADIR.

if(IS_ABSOLUTE "${TALVIRA_ENTRY_BINDIR}")
  set(program "${TALVIRA_ENTRY_BINDIR}/talvira-desktop")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${TALVIRA_ENTRY_BINDIR}/talvira-desktop")
endif()

# Exec quoting of the desktop entry rules: an argument with a reserved character is put in
# double quotes with `"`, `` ` ``, `$` and `\` escaped by a backslash; then every backslash is
# doubled once more as the key is a string value, and `%` is written `%%`.
set(TALVIRA_INSTALLED_PROGRAM "${program}")
if(program MATCHES "[^A-Za-z0-9/._+,:@-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${program}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(TALVIRA_INSTALLED_PROGRAM "\"${quoted}\"")
endif()

# The service file's Exec is split by the bus like a shell would: a path with other
# characters goes in single quotes, a single quote in it written '\''.
set(TALVIRA_SERVICE_PROGRAM "${program}")
if(program MATCHES "[^A-Za-z0-9/._+,:@-]")
  string(REPLACE "'" "'\\''" quoted "${program}")
  set(TALVIRA_SERVICE_PROGRAM "'${quoted}'")
endif()

configure_file("${TALVIRA_ENTRY_TEMPLATE}" "${TALVIRA_ENTRY_OUTPUT}" @ONLY)
configure_file("${TALVIRA_SERVICE_TEMPLATE}" "${TALVIRA_SERVICE_OUTPUT}" @ONLY)
if(IS_ABSOLUTE "${TALVIRA_ENTRY_DATADIR}")
  set(applications "${TALVIRA_ENTRY_DATADIR}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${TALVIRA_ENTRY_DATADIR}/applications")
endif()
file(INSTALL "${TALVIRA_ENTRY_OUTPUT}" DESTINATION "${applications}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
get_filename_component(services "${applications}/../dbus-1/services" ABSOLUTE)
file(INSTALL "${TALVIRA_SERVICE_OUTPUT}" DESTINATION "${services}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
