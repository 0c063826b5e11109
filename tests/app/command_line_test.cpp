/*
 * Feeds argument lists to read_command_line and compares the whole result: what goes on to the
 * app, what is printed, and the exit status. An empty exit_status means the app goes on to run,
 * while 0 and 2 mean the process ends after printing. Remote requests such as --toggle come back
 * as a value for the running instance, so they leave exit_status empty too. The last test pins the
 * table that ties each request to its option and its action name.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvira {
namespace {

// Takes the arguments without the program name, so an empty list stands for a bare start.
// Automation is refused by default, so a test that needs the switch has to pass Accepted.
CommandLine read(std::vector<const char*> args, AutomationOption automation = AutomationOption::Refused) {
  return read_command_line(args, automation);
}

TEST(CommandLine, StartsTheAppWithOnlyTheArgumentsItKnows) {
  EXPECT_FALSE(read({}).exit_status);
  EXPECT_TRUE(read({}).app_args.empty());

  auto login = read({"--autostart"});
  // Checks that the optional is empty, not that the status is zero: a status of 0 would fail here,
  // because it means "print and end".
  EXPECT_FALSE(login.exit_status);
  EXPECT_EQ(login.app_args, std::vector<std::string>{"--autostart"});
  EXPECT_FALSE(login.automation);
  EXPECT_TRUE(login.out.empty() && login.err.empty());

  auto driven = read({"--automation", "--autostart"}, AutomationOption::Accepted);
  EXPECT_FALSE(driven.exit_status);
  EXPECT_TRUE(driven.automation);
  // --automation is turned into the flag and taken out of app_args, while --autostart is passed
  // on.
  EXPECT_EQ(driven.app_args, std::vector<std::string>{"--autostart"});
}

TEST(CommandLine, HelpAndVersionPrintToStandardOutputAndEndWithZero) {
  for (const char* flag : {"--help", "-h"}) {
    auto help = read({flag});
    EXPECT_EQ(help.exit_status, 0) << flag;
    EXPECT_TRUE(help.out.starts_with("Usage: talvira-desktop [OPTION]...\n")) << help.out;
    EXPECT_TRUE(help.err.empty());
    // One line per option that exists, and only those.
    EXPECT_NE(help.out.find("\n  --autostart "), std::string::npos);
    // The line break and two spaces before the name, and the space after it, tie the match to an
    // option's own line in the list, so a mention inside a description does not count.
    EXPECT_NE(help.out.find("\n  -h, --help "), std::string::npos);
    EXPECT_NE(help.out.find("\n  --version "), std::string::npos);
    EXPECT_EQ(help.out.find("--automation"), std::string::npos) << "a release build refuses --automation";
  }
  EXPECT_NE(read({"--help"}, AutomationOption::Accepted).out.find("\n  --automation "), std::string::npos);

  auto version = read({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "Talvira 0.1.3\n");
  EXPECT_TRUE(version.err.empty());
}

TEST(CommandLine, RefusesWhatItDoesNotKnowWithOneLineAndStatusTwo) {
  struct Case {
    std::vector<const char*> args;
    const char* line;
  };
  // A leading dash decides the wording: '-' is an unknown option, while '' and 'notes.txt' are
  // unexpected arguments. Options match as a whole and by case, so '--autostart=yes' and
  // '--AUTOSTART' are both unknown. In the escape case the bytes 0x1b and 0x07 each become one
  // '?', and the printable text between them stays.
  const Case cases[] = {
      {{"--bogus"}, "talvira-desktop: unknown option '--bogus' (try 'talvira-desktop --help')\n"},
      {{"--autostart=yes"}, "talvira-desktop: unknown option '--autostart=yes' (try 'talvira-desktop --help')\n"},
      {{"--AUTOSTART"}, "talvira-desktop: unknown option '--AUTOSTART' (try 'talvira-desktop --help')\n"},
      {{"-"}, "talvira-desktop: unknown option '-' (try 'talvira-desktop --help')\n"},
      {{""}, "talvira-desktop: unexpected argument '' (try 'talvira-desktop --help')\n"},
      {{"notes.txt"}, "talvira-desktop: unexpected argument 'notes.txt' (try 'talvira-desktop --help')\n"},
      // A release build does not know the automation switch.
      {{"--automation"}, "talvira-desktop: unknown option '--automation' (try 'talvira-desktop --help')\n"},
      // Terminal control sequences in an argument do not reach the terminal.
      {{"--x\x1b]0;owned\x07"}, "talvira-desktop: unknown option '--x?]0;owned?' (try 'talvira-desktop --help')\n"},
      // The first argument that decides wins, as with getopt.
      {{"--autostart", "--bogus", "--help"},
       "talvira-desktop: unknown option '--bogus' (try 'talvira-desktop --help')\n"},
  };
  for (const auto& c : cases) {
    auto line = read(c.args);
    EXPECT_EQ(line.exit_status, 2) << c.line;
    EXPECT_EQ(line.err, c.line);
    EXPECT_TRUE(line.out.empty()) << c.line;
  }
  // The same rule in the other order: --help comes first and decides, so the unknown option after
  // it no longer turns the status into 2.
  EXPECT_EQ(read({"--help", "--bogus"}).exit_status, 0);
  EXPECT_EQ(read({"--version", "--bogus"}).out, "Talvira 0.1.3\n");
}

TEST(CommandLine, RemoteRequestsForTheRunningInstance) {
  using remote::Request;
  struct Case {
    std::vector<const char*> args;
    std::optional<Request> request;
    std::vector<std::string> app_args;
    bool bus_activated = false;
  };
  // Repeating one request is allowed and gives that request once. A request can also stand beside
  // --autostart, which still reaches app_args.
  const Case cases[] = {
      {{"--start"}, Request::Start, {}},
      {{"--stop"}, Request::Stop, {}},
      {{"--toggle"}, Request::Toggle, {}},
      {{"--cancel"}, Request::Cancel, {}},
      {{"--toggle", "--toggle"}, Request::Toggle, {}},
      {{"--autostart", "--start"}, Request::Start, {"--autostart"}},
      // What the session bus's service file runs: the app, in the tray.
      {{"--gapplication-service"}, std::nullopt, {"--autostart"}, true},
  };
  for (const Case& c : cases) {
    auto line = read(c.args);
    const std::string what = c.args.front();
    EXPECT_FALSE(line.exit_status) << what << ": " << line.err;
    EXPECT_EQ(line.remote_request, c.request) << what;
    EXPECT_EQ(line.app_args, c.app_args) << what;
    EXPECT_EQ(line.bus_activated, c.bus_activated) << what;
  }

  // Two different requests, and the sender's own --press, are refused.
  auto both = read({"--start", "--stop"});
  EXPECT_EQ(both.exit_status, 2);
  EXPECT_EQ(both.err,
            "talvira-desktop: '--start' and '--stop' cannot be given together (try 'talvira-desktop --help')\n");
  // Press is a real request with an option name, as the table in the next test shows, but a user's
  // command line may not ask for it.
  EXPECT_EQ(read({"--press"}).exit_status, 2);

  const std::string help = read({"--help"}).out;
  for (const char* option : {"\n  --start ", "\n  --stop ", "\n  --toggle ", "\n  --cancel "})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(RemoteRequest, OptionsAndActionNames) {
  using remote::Request;
  const std::tuple<Request, const char*, const char*> cases[] = {
      {Request::Start, "--start", "start-dictation"},    {Request::Stop, "--stop", "stop-dictation"},
      {Request::Toggle, "--toggle", "toggle-dictation"}, {Request::Cancel, "--cancel", "cancel-dictation"},
      {Request::Press, "--press", "shortcut-press"},
  };
  // Checks the table in both directions, so a request whose option, action and enum value drift
  // apart fails here.
  for (const auto& [request, option, action] : cases) {
    EXPECT_EQ(remote::request_for_option(option), request);
    EXPECT_EQ(remote::request_for_action(action), request);
    EXPECT_EQ(remote::action_name(request), action);
  }
  EXPECT_EQ(remote::request_for_option("--Start"), std::nullopt);
  // Action names are matched without the "app." prefix; a caller holding the prefixed form gets no
  // request.
  EXPECT_EQ(remote::request_for_action("app.toggle-dictation"), std::nullopt);
  // Stop and Cancel must not launch an app that is not running; Toggle may.
  EXPECT_FALSE(remote::starts_app(Request::Stop));
  EXPECT_FALSE(remote::starts_app(Request::Cancel));
  EXPECT_TRUE(remote::starts_app(Request::Toggle));
}

}  // namespace
}  // namespace talvira
