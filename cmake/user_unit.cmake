# Runs at install time (cmake --install, CPack): writes the local service's systemd user unit
# with ExecStart naming the program where it is being installed, under
# <prefix>/lib/systemd/user. Set before it runs: TALVIRA_UNIT_TEMPLATE, TALVIRA_UNIT_OUTPUT,
# TALVIRA_UNIT_BINDIR.

if(IS_ABSOLUTE "${TALVIRA_UNIT_BINDIR}")
  set(bindir "${TALVIRA_UNIT_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${TALVIRA_UNIT_BINDIR}")
endif()

# systemd's command-line quoting: `%` is a specifier and `$` a variable, so both are doubled;
# a path with any other unusual character is put in double quotes with `"` and `\` escaped.
set(TALVIRA_SERVICE_BINDIR "${bindir}")
string(REPLACE "%" "%%" TALVIRA_SERVICE_BINDIR "${TALVIRA_SERVICE_BINDIR}")
string(REPLACE "$" "$$" TALVIRA_SERVICE_BINDIR "${TALVIRA_SERVICE_BINDIR}")
configure_file("${TALVIRA_UNIT_TEMPLATE}" "${TALVIRA_UNIT_OUTPUT}" @ONLY)
if(bindir MATCHES "[^A-Za-z0-9/._+,:@%$-]")
  string(REGEX REPLACE "([\"\\\\])" "\\\\\\1" quoted "${TALVIRA_SERVICE_BINDIR}/talvira-local-service")
  file(READ "${TALVIRA_UNIT_OUTPUT}" unit)
  string(REPLACE "ExecStart=${TALVIRA_SERVICE_BINDIR}/talvira-local-service" "ExecStart=\"${quoted}\"" unit "${unit}")
  file(WRITE "${TALVIRA_UNIT_OUTPUT}" "${unit}")
endif()

file(INSTALL "${TALVIRA_UNIT_OUTPUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
