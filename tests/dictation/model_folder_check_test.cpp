// A folder of the user's own, checked when it is chosen as the Whisper model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "dictation/speech_models.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// folder is checked. Opening it truncates, so a second write replaces the file, and empty text
// leaves a file of zero bytes.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(CheckModelFolder, NamesWhatIsWrongWithTheFolder) {
  // The process id keeps test runs going on side by side out of each other's folders.
  const fs::path base = fs::temp_directory_path() / ("talvira-model-folder-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const std::string lacks = ": choose a folder holding a Whisper model's files as the Hugging Face hub publishes them.";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string says;  // after the folder's path; empty when the folder is usable
  } cases[] = {
      {"a complete model", [](const fs::path&) {}, ""},
      {"no weights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); },
       " lacks model.safetensors" + lacks},
      {"an empty tokenizer and no merges",
       [](const fs::path& f) {
         // An empty file is reported as lacking just like a removed one, and one message lists
         // both names.
         write(f / "vocab.json", "");
         fs::remove(f / "merges.txt");
       },
       " lacks vocab.json, merges.txt" + lacks},
      {"another architecture", [](const fs::path& f) { write(f / "config.json", R"({"model_type":"bert"})"); },
       " holds another kind of model: its config.json does not describe a Whisper model."},
      {"a config that is not JSON", [](const fs::path& f) { write(f / "config.json", "<html>"); },
       " holds another kind of model: its config.json does not describe a Whisper model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = base / "model";
    // Built anew for each case, so that no case sees the change made by the one before.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Two bytes are enough here: the complete model passes with them, while config.json below
    // needs a Whisper model_type.
    for (const char* name :
         {"generation_config.json", "preprocessor_config.json", "vocab.json", "merges.txt", "model.safetensors"})
      write(folder / name, "{}");
    write(folder / "config.json", R"({"model_type":"whisper","d_model":384})");
    c.change(folder);
    Status checked = check_model_folder(folder.string());
    if (c.says.empty()) EXPECT_TRUE(checked) << checked.error();
    else EXPECT_EQ(checked, Status(fail("The folder " + folder.string() + c.says)));
  }
  EXPECT_EQ(check_model_folder("models/whisper"),
            Status(fail("Enter the absolute path of the model's folder, starting with /.")));
  // The path is absolute but "nothing" was not created under base, so this gets past the refusal
  // of relative paths above.
  EXPECT_EQ(check_model_folder((base / "nothing").string()),
            Status(fail("There is no folder at " + (base / "nothing").string() + ".")));
  fs::remove_all(base);
}

}  // namespace
}  // namespace talvira
