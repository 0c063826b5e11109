// The web module is taken only from the program's own build: a file of another build in its
// place (a package upgraded while the app ran) is refused with a sentence.
#include "app/web_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/build_id.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;

class WebModule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvira-web-module-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib" / "talvira-desktop" / "modules");
  }
  void TearDown() override { fs::remove_all(root); }
  // An ELF file with a build id of its own stands in for a module: this test program.
  std::string place(const fs::path& where) {
    fs::copy_file("/proc/self/exe", where, fs::copy_options::overwrite_existing);
    return elf_build_id(where).value_or("");
  }
  fs::path root;
};

TEST_F(WebModule, OnlyTheOneOfTheProgramsOwnBuildIsTaken) {
  const fs::path beside = root / "bin" / kWebModuleName;
  const fs::path installed = root / "lib" / "talvira-desktop" / "modules" / kWebModuleName;
  EXPECT_FALSE(find_web_module(root / "bin", "00"));

  const std::string id = place(installed);
  ASSERT_FALSE(id.empty()) << "this program has no build id";
  EXPECT_EQ(find_web_module(root / "bin", id), installed);
  // Another build's module in its place: refused, with the sentence that asks for a restart.
  EXPECT_EQ(find_web_module(root / "bin", "0123456789abcdef"), fail(kWebModuleOfAnotherBuild));

  // Beside the program (the build tree) comes first.
  place(beside);
  EXPECT_EQ(find_web_module(root / "bin", id), beside);

  // A file that is no ELF file at all is not taken either.
  fs::remove(beside);
  fs::remove(installed);
  { std::ofstream(beside) << "not a module"; }
  EXPECT_EQ(find_web_module(root / "bin", id), fail(kWebModuleOfAnotherBuild));
}

TEST(BuildId, IsReadFromTheFilesNotes) {
  const auto mine = elf_build_id("/proc/self/exe");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 40u) << *mine;  // the linker's SHA-1 by default
  EXPECT_FALSE(elf_build_id("/nonexistent"));
  EXPECT_FALSE(elf_build_id("/etc/hostname"));
}

}  // namespace
}  // namespace talvira
