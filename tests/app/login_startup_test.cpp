#include "app/login_startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace talvira {
namespace {

namespace fs = std::filesystem;

// The entry must start the program that is installed now, also after an upgrade replaced
// the file under the running process.
TEST(LoginStartup, StartsTheProgramAtTheRunningProgramsPathEvenAfterAnUpgradeReplacedIt) {
  char pattern[] = "/tmp/talvira-program-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path installed = dir / "bin dir" / "talvira-desktop";
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "#!/bin/sh\n";

  struct Case {
    const char* what;
    std::string link_target;  // what /proc/self/exe would read
    fs::path expected;
  };
  const Case cases[] = {
      {"running from the installed file", installed.string(), installed},
      {"the file was replaced by an upgrade", installed.string() + " (deleted)", installed},
  };
  for (const auto& c : cases) {
    const fs::path link = dir / "exe";
    fs::remove(link);
    fs::create_symlink(c.link_target, link);
    EXPECT_EQ(running_program(link), c.expected) << c.what;
  }
  EXPECT_EQ(running_program(dir / "no such link"), "talvira-desktop");
  EXPECT_TRUE(running_program().is_absolute());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvira
