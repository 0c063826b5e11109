/*
 * Turns the program's arguments into a CommandLine in one pass from left to right, with no I/O of
 * its own. Flags and requests collect in the result while the loop runs; help, version, a refused
 * argument or two different requests fill in exit_status with the text to print and return at
 * once, so later arguments are not looked at. The caller must check exit_status before it uses the
 * other fields.
 */
#include "app/command_line.h"

#include <algorithm>
#include <string_view>

#include "spine/identity.h"

namespace talvira {
namespace {

constexpr std::string_view kProgram = "talvira-desktop";
constexpr int kUsageError = 2;

std::string usage(AutomationOption automation) {
  std::string text =
      "Usage: talvira-desktop [OPTION]...\n"
      "Voice dictation for the Linux desktop: hold or press the shortcut, speak, and the words\n"
      "appear where you were typing. It runs with a tray icon; starting it again shows its window.\n"
      "\n"
      "  --autostart   start with only the tray icon (as the login startup entry does)\n"
      "  --start       start a dictation in the running Talvira (starting it in the tray if needed)\n"
      "  --stop        stop the running dictation and transcribe it\n"
      "  --toggle      start a dictation, or stop the one that runs (starting Talvira if needed)\n"
      "  --cancel      abandon the running dictation\n";
  if (automation == AutomationOption::Accepted)
    text += "  --automation  let WebKitWebDriver drive the windows (test builds only)\n";
  text += "  -h, --help    show this help and exit\n";
  text += "  --version     show the product name and version and exit\n";
  return text;
}

std::string two_requests(std::string_view first, std::string_view second) {
  std::string line(kProgram);
  line.append(": '").append(first).append("' and '").append(second);
  line.append("' cannot be given together (try '").append(kProgram).append(" --help')\n");
  return line;
}

std::string refusal(std::string_view argument) {
  // Control characters in a hostile argument are not passed on to the terminal.
  std::string shown;
  // The cast keeps UTF-8 intact: where char is signed, bytes from 0x80 up would be negative,
  // compare below 0x20 and turn into '?'. A tab (0x09) becomes '?', while 0xC3 passes.
  for (char c : argument) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  std::string line(kProgram);
  line.append(argument.starts_with('-') ? ": unknown option '" : ": unexpected argument '");
  line.append(shown).append("' (try '").append(kProgram).append(" --help')\n");
  return line;
}

}  // namespace

CommandLine read_command_line(std::span<const char* const> args, AutomationOption automation) {
  CommandLine line;
  for (const char* raw : args) {
    // A null entry is read as an empty argument, since a string_view must not be built from null.
    const std::string_view arg = raw ? raw : "";
    const auto request = remote::request_for_option(arg);
    if (arg == "--autostart") {
      line.app_args.emplace_back(arg);
    } else if (arg == "--gapplication-service") {
      // What the bus's service file runs: the app starts in the tray.
      line.bus_activated = true;
      // "--autostart" may already have been given; the search avoids adding it a second time here.
      if (std::find(line.app_args.begin(), line.app_args.end(), "--autostart") == line.app_args.end())
        line.app_args.emplace_back("--autostart");
    } else if (request && *request != remote::Request::Press) {
      // Repeating the same request is harmless: "--stop --stop" passes, "--start --stop" ends with
      // status 2.
      if (line.remote_request && *line.remote_request != *request) {
        line.exit_status = kUsageError;
        line.err = two_requests(remote::option_name(*line.remote_request), arg);
        return line;
      }
      line.remote_request = request;
    } else if (arg == "--automation" && automation == AutomationOption::Accepted) {
      line.automation = true;
    } else if (arg == "--help" || arg == "-h") {
      line.exit_status = 0;
      line.out = usage(automation);
      return line;
    } else if (arg == "--version") {
      line.exit_status = 0;
      line.out = std::string(identity::kProductName) + " " + identity::kVersion + "\n";
      return line;
    } else {
      line.exit_status = kUsageError;
      line.err = refusal(arg);
      return line;
    }
  }
  return line;
}

}  // namespace talvira
