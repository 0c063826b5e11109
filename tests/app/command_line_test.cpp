#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvira {
namespace {

CommandLine read(std::vector<const char*> args, AutomationOption automation = AutomationOption::Refused) {
  return read_command_line(args, automation);
}

TEST(CommandLine, StartsTheAppWithOnlyTheArgumentsItKnows) {
  EXPECT_FALSE(read({}).exit_status);
  EXPECT_TRUE(read({}).app_args.empty());

  auto login = read({"--autostart"});
  EXPECT_FALSE(login.exit_status);
  EXPECT_EQ(login.app_args, std::vector<std::string>{"--autostart"});
  EXPECT_FALSE(login.automation);
  EXPECT_TRUE(login.out.empty() && login.err.empty());

  auto driven = read({"--automation", "--autostart"}, AutomationOption::Accepted);
  EXPECT_FALSE(driven.exit_status);
  EXPECT_TRUE(driven.automation);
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
  EXPECT_EQ(read({"--help", "--bogus"}).exit_status, 0);
  EXPECT_EQ(read({"--version", "--bogus"}).out, "Talvira 0.1.3\n");
}

}  // namespace
}  // namespace talvira
