/*
 * Takes dictations through the app's commands and reads the outcome back with search_history, so
 * storing is judged by what a page would get. The fixture tests finish a dictation or recover a
 * pending result first and look at the entries afterwards. A plain test at the end checks how a
 * delivery reply becomes an outcome word.
 */
#include <fstream>

#include "dictation/dictation_fixture.h"
#include "history/history.h"

namespace talvira {
namespace {

using local_service::transcript_for;
using testing::eventually;

constexpr const char* kPendingId = "0123456789abcdefABCDEF0123456789";

// Finished dictations against the in-process service, with the history on.
class DictationHistory : public testing::DictationFixture {
 protected:
  // The folder is set before the base SetUp runs. The history is switched on after it, straight in
  // the state and without the save_settings command.
  void SetUp() override {
    set_history_folder(app, config_home / "data");
    DictationFixture::SetUp();
    app.state().settings.with([](Settings& s) { s.history = true; });
  }

  // A failed search is recorded as a test failure and gives an empty array, so the caller can go
  // on.
  json entries() {
    auto found = invoke("search_history", {{"query", ""}, {"limit", 10}});
    EXPECT_TRUE(found) << found.error();
    return found ? *found : json::array();
  }
};

TEST_F(DictationHistory, ADeliveredDictationIsKeptWithItsOutcome) {
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("recording"));
  // This wait is the lower bound for duration_ms checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(invoke("stop_dictation"));
  json final_state = wait_until_done();
  ASSERT_EQ(final_state.value("phase", ""), "success") << final_state.dump();

  json kept = entries();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["text"], transcript_for(microphone.produced()));
  EXPECT_EQ(kept[0]["outcome"], "typed");
  EXPECT_EQ(kept[0]["service"], "talvira");
  EXPECT_GE(kept[0]["duration_ms"].get<std::int64_t>(), 700);
}

TEST_F(DictationHistory, ADictationThatFailsIsNotKept) {
  // Without the token the dictation reaches the error phase with no stop_dictation call.
  token.reset();
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  ASSERT_EQ(final_state.value("phase", ""), "error") << final_state.dump();
  EXPECT_EQ(entries(), json::array());
}

class RecoveredHistory : public DictationHistory {
 protected:
  void SetUp() override {
    leave_pending_result(kPendingId);
    DictationHistory::SetUp();
  }
};

TEST_F(RecoveredHistory, ARecoveredResultIsKeptAsShown) {
  // The 3 billed seconds come back as a duration_ms of 3000.
  dictations.add_existing(kPendingId, json{{"state", "complete"}, {"text", "recovered words"}, {"billed_seconds", 3}});
  ASSERT_TRUE(invoke("recover_result"));
  json kept = entries();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["text"], "recovered words");
  EXPECT_EQ(kept[0]["outcome"], "shown");
  EXPECT_EQ(kept[0]["duration_ms"], 3000);
}

TEST(HistoryOutcome, NamesWhatTheDeliveryDid) {
  // An insertion wins over a copy, so the first case is "typed" although both flags are true. With
  // neither flag set the message decides, and a null delivery counts as "failed".
  const std::pair<json, const char*> cases[] = {
      {{{"inserted", true}, {"copied", true}, {"message", "ready"}}, "typed"},
      {{{"inserted", false}, {"copied", true}, {"message", "focus_changed"}}, "copied"},
      {{{"inserted", false}, {"copied", false}, {"message", "manual_copy"}}, "shown"},
      {{{"inserted", false}, {"copied", false}, {"message", "recovered"}}, "shown"},
      {{{"inserted", false}, {"copied", false}, {"message", "clipboard_required"}}, "failed"},
      {{{"inserted", false}, {"copied", false}, {"message", "clipboard_failed"}}, "failed"},
      {json(nullptr), "failed"},
  };
  for (const auto& [delivery, outcome] : cases) EXPECT_EQ(history_outcome(delivery), outcome) << delivery;
}

}  // namespace
}  // namespace talvira
