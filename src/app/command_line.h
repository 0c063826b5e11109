#pragma once
// The program's command line, read before anything else starts, so "--help" and "--version"
// answer without a display and a mistyped option never reaches a running instance.
#include <optional>
#include <span>
#include <string>
#include <vector>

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
};

// `args` are the arguments after the program name. They are read left to right and the
// first of "--help", "--version" or an argument the program does not know decides.
CommandLine read_command_line(std::span<const char* const> args, AutomationOption automation);

}  // namespace talvira
