#pragma once
// The program's command line, read before anything else starts, so "--help" and "--version"
// answer without a display and a mistyped option never reaches a running instance.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/request.h"

namespace talvira {

// Whether this build accepts "--automation" (WebKitWebDriver builds only).
enum class AutomationOption { Refused, Accepted };

struct CommandLine {
  // Set when the program ends here without starting: 0 after help or version, 2 after a
  // refused argument. `out` goes to standard output, `err` to standard error.
  std::optional<int> exit_status;
  std::string out;
  std::string err;
  // What the application sees when it starts.
  std::vector<std::string> app_args;
  bool automation = false;
  // "--start", "--stop", "--toggle" or "--cancel": a request for the running instance.
  // A launch that finds none starts the app in the tray for "--start" and "--toggle"
  // (then `app_args` holds "--autostart") and begins once the app is ready.
  std::optional<remote::Request> remote_request;
  // Started by the session bus (D-Bus activation): in the tray, waiting for the request
  // the bus holds for it.
  bool bus_activated = false;
};

// `args` are the arguments after the program name. They are read left to right and the
// first of "--help", "--version" or an argument the program does not know decides.
CommandLine read_command_line(std::span<const char* const> args, AutomationOption automation);

}  // namespace talvira
