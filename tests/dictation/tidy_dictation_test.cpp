// Whole dictations with tidying on, against the in-process service and a stand-in chat
// server: what is delivered, shown and kept, and the words as transcribed when the model
// fails them.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dictation/dictation_fixture.h"
#include "dictation/server_key.h"
#include "dictation/stand_in_chat.h"
#include "history/history.h"

namespace talvira {
namespace {

using testing::StandInChat;

constexpr const char* kKey = "sk-tidy-0c5e77d1a9";

class TidyDictation : public testing::DictationFixture {
 protected:
  void SetUp() override {
    set_tidy_key_store(app, tidy_key_store);
    set_history_folder(app, config_home / "data");
    DictationFixture::SetUp();
    app.state().settings.with([&](Settings& s) {
      s.history = true;
      s.language = "de";
      s.replacements = {{"ready", "set"}};
      s.tidy = true;
      s.tidy_url = chat.url();
      s.tidy_model = "llama3.2";
      s.tidy_timeout_seconds = 1;
    });
    tidy_key_store->secret = kKey;
    script.final_result = json{{"state", "complete"}, {"text", "um talvira is ready"}, {"billed_seconds", 1}};
    microphone.script.max_bytes = 32000;
  }
  void TearDown() override { set_tidy_key_store(app, nullptr); }

  json history() {
    auto found = invoke("search_history", {{"query", ""}, {"limit", 10}});
    EXPECT_TRUE(found) << found.error();
    return found ? *found : json::array();
  }

  StandInChat chat;
  std::shared_ptr<testing::MemorySecretStore> tidy_key_store = std::make_shared<testing::MemorySecretStore>();
};

TEST_F(TidyDictation, TheTidiedWordsAreDeliveredShownAndKeptBesideTheWordsAsTranscribed) {
  // The model gives back a word the user's rules replace: they apply to its answer too.
  chat.answer_with({.body = StandInChat::completion("Talvira is ready.")});
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();

  EXPECT_EQ(delivered_texts(), std::vector<std::string>{"Talvira is set."});
  EXPECT_EQ(final_state.value("text", ""), "Talvira is set.") << final_state.dump();
  EXPECT_FALSE(final_state.contains("tidy_problem"));
  EXPECT_EQ(app.state().last_result.get().value().value("text", ""), "Talvira is set.");
  ASSERT_EQ(chat.requests().size(), 1u);
  EXPECT_EQ(chat.requests()[0].body["messages"][1]["content"], "um talvira is set");
  EXPECT_EQ(chat.requests()[0].headers["authorization"], std::string("Bearer ") + kKey);

  // The overlay learnt the language the dictation ran with.
  bool told = false;
  for (const auto& e : shell.events_named("dictation-state"))
    if (e.payload.value("phase", "") == "recording") told = e.payload.value("language", "") == "de";
  EXPECT_TRUE(told);

  json kept = history();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["text"], "Talvira is set.");
  EXPECT_EQ(kept[0]["heard"], "um talvira is set");

  // The key is in no file of the app (settings, history, its journal) and in no event.
  for (const auto& file : std::filesystem::recursive_directory_iterator(config_home)) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().find(kKey), std::string::npos) << file.path();
  }
  for (const auto& e : shell.events()) EXPECT_EQ(e.payload.dump().find(kKey), std::string::npos) << e.name;
}

TEST_F(TidyDictation, AModelThatFailsLeavesTheWordsAsTranscribedAndTheOverlaySaysWhy) {
  chat.answer_with({.delay = std::chrono::milliseconds(1600)});
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{"um talvira is set"});
  EXPECT_EQ(final_state.value("text", ""), "um talvira is set") << final_state.dump();
  EXPECT_EQ(final_state.value("tidy_problem", ""), "slow");
  json kept = history();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_FALSE(kept[0].contains("heard")) << "nothing else was heard";

  // The model refuses the key: the same, with its own reason.
  chat.answer_with({.status = 401, .body = R"({"error":"invalid key"})"});
  ASSERT_TRUE(invoke("start_dictation"));
  final_state = wait_until_done();
  EXPECT_EQ(final_state.value("text", ""), "um talvira is set");
  EXPECT_EQ(final_state.value("tidy_problem", ""), "key_refused");
}

}  // namespace
}  // namespace talvira
