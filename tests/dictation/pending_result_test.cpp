#include <fstream>

#include "dictation/dictation_fixture.h"
#include "dictation/pending_result.h"

namespace talvira {
namespace {

using testing::eventually;

// Exactly 32 hex digits, in both cases of letters, which is the form the reader of the file
// accepts.
constexpr const char* kPendingId = "0123456789abcdefABCDEF0123456789";

// Starts the core as after a crash that left pending-result.json behind.
class PendingResult : public testing::DictationFixture {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which starts the core: the tests expect the id in the
    // state without any further command.
    leave_pending_result(kPendingId);
    DictationFixture::SetUp();
  }
};

TEST_F(PendingResult, BlocksEveryStartUntilSettled) {
  EXPECT_EQ(app.state().pending_result_id.get(), kPendingId);
  EXPECT_EQ(invoke("start_dictation"),
            fail("Recover or discard the pending result before starting another recording."));
  EXPECT_EQ(microphone.started(), 0);
  EXPECT_FALSE(is_dictation_active(app));
}

TEST_F(PendingResult, RecoverShowsTheTranscriptWithoutTypingIt) {
  dictations.add_existing(kPendingId, json{{"state", "complete"}, {"text", "recovered words"}, {"billed_seconds", 3}});
  // Two polls are answered with "transcribing" and the third brings the transcript, hence the 3
  // polls expected below.
  script.transcribing_polls = 2;
  // The command answers when the recovery is over, so the state can be read right away without
  // waiting for a phase.
  ASSERT_TRUE(invoke("recover_result"));
  EXPECT_EQ(state(), (json{{"phase", "success"},
                           {"id", kPendingId},
                           {"text", "recovered words"},
                           {"delivery", {{"inserted", false}, {"copied", false}, {"message", "recovered"}}},
                           {"billed_seconds", 3}}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"transcribing", "success"}));
  EXPECT_EQ(dictations.record(kPendingId)->polls, 3u);
  EXPECT_TRUE(delivered_texts().empty());
  EXPECT_FALSE(app.state().pending_result_id.get());
  EXPECT_FALSE(std::filesystem::exists(pending_file()));
  EXPECT_FALSE(is_dictation_active(app));
}

// The replaced text has to be in the last result too, not just in the state that is shown.
TEST_F(PendingResult, ARecoveredTranscriptPassesThroughTheReplacements) {
  app.state().settings.with([](Settings& s) { s.replacements = {{"words", "Wörter"}}; });
  dictations.add_existing(kPendingId, json{{"state", "complete"}, {"text", "recovered words"}});
  ASSERT_TRUE(invoke("recover_result"));
  EXPECT_EQ(state().value("text", ""), "recovered Wörter");
  EXPECT_EQ(app.state().last_result.get().value().value("text", ""), "recovered Wörter");
}

TEST_F(PendingResult, RecoverFailuresKeepOrDropThePendingResultAsDue) {
  struct Case {
    const char* name;
    std::function<void(PendingResult&)> arrange;
    std::string message;
    bool kept;
  };
  // The order matters, as both cases share one pending result: the first keeps it, so the second
  // still has something to recover. The second drops it, so a case added after it would have to
  // leave a new one.
  const std::vector<Case> cases{
      {"forgotten", [](PendingResult& t) { t.script.forget_dictations = true; },
       "This recording is no longer available for this account. Discard it to start again.", true},
      {"failed at the service",
       [](PendingResult& t) {
         t.dictations.add_existing(kPendingId, json{{"state", "failed"}, {"code", "no_speech"}});
       },
       "This dictation did not complete, or the recovery period has expired.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the second case would still run with forget_dictations set by the first.
    script = local_service::DictationScript{};
    c.arrange(*this);
    EXPECT_EQ(invoke("recover_result"), fail(c.message));
    EXPECT_EQ(state(), (json{{"phase", "error"}, {"message", c.message}}));
    EXPECT_EQ(app.state().pending_result_id.get().has_value(), c.kept);
    EXPECT_EQ(std::filesystem::exists(pending_file()), c.kept);
    EXPECT_FALSE(is_dictation_active(app));
  }
}

TEST_F(PendingResult, CancelStopsARecoveryAndKeepsThePendingResult) {
  dictations.add_existing(kPendingId, json{{"state", "complete"}, {"text", "late"}});
  // Enough polls to keep the recovery running until it is cancelled.
  script.transcribing_polls = 1000;
  // The command blocks until the recovery ends, so it runs on a thread of its own while this one
  // cancels it.
  auto answer = std::async(std::launch::async, [&] { return invoke("recover_result"); });
  // Waits until the recovery has begun; a cancel sent earlier would find nothing to stop.
  ASSERT_TRUE(eventually([&] { return is_dictation_active(app); }));
  EXPECT_EQ(invoke("start_dictation"), Result<json>(json(nullptr)));  // a recovery counts as a running dictation
  ASSERT_TRUE(invoke("cancel_dictation"));
  const std::string message = "Result recovery cancelled. Reopen the app to check this recording.";
  EXPECT_EQ(answer.get(), fail(message));
  EXPECT_EQ(state(), (json{{"phase", "error"}, {"message", message}}));
  EXPECT_EQ(app.state().pending_result_id.get(), kPendingId);
}

TEST_F(PendingResult, DiscardTellsTheServiceAndTreatsA404AsDone) {
  struct Case {
    unsigned status;
    std::optional<std::string> error;
  };
  dictations.add_existing(kPendingId, json{{"state", "transcribing"}});
  // The refused attempt comes first because it keeps the pending result, which the 404 case then
  // discards.
  const Case cases[] = {{500, "Could not cancel the pending dictation."}, {404, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    script.delete_status = c.status;
    if (c.status == 404) script.forget_dictations = true;
    auto answer = invoke("discard_result");
    if (c.error) {
      EXPECT_EQ(answer, fail(*c.error));
      EXPECT_EQ(app.state().pending_result_id.get(), kPendingId);
      EXPECT_TRUE(std::filesystem::exists(pending_file()));
    } else {
      EXPECT_TRUE(answer);
      EXPECT_EQ(state(), (json{{"phase", "idle"}}));
      EXPECT_FALSE(app.state().pending_result_id.get());
      EXPECT_FALSE(std::filesystem::exists(pending_file()));
    }
  }
  EXPECT_TRUE(invoke("discard_result"));  // nothing pending: still succeeds
}

TEST_F(PendingResult, DiscardWithoutTheServiceKeepsThePendingResult) {
  service.stop();
  EXPECT_EQ(invoke("discard_result"), fail("Reconnect to cancel the pending dictation."));
  EXPECT_EQ(app.state().pending_result_id.get(), kPendingId);
}

TEST(PendingResultFile, OnlyThirtyTwoHexDigitsAreRestored) {
  auto folder = testing::make_dictation_temp_folder();
  // The refused ids have 31 digits, 33 digits, a "g" as the last of 32 characters, and dashes; the
  // last two texts hold a number and no JSON at all.
  const std::pair<std::string, bool> cases[] = {
      {R"({"id":"0123456789abcdefABCDEF0123456789"})", true},
      {R"({"id":"0123456789abcdef0123456789abcde"})", false},
      {R"({"id":"0123456789abcdef0123456789abcdef0"})", false},
      {R"({"id":"0123456789abcdef0123456789abcdeg"})", false},
      {R"({"id":"01234567-89ab-4def-8123-456789abcdef"})", false},
      {R"({"id":5})", false},
      {R"(not json)", false},
  };
  for (const auto& [text, restored] : cases) {
    std::ofstream(folder / "pending-result.json", std::ios::trunc) << text;
    EXPECT_EQ(read_pending_result_id(folder).has_value(), restored) << text;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(PendingResult, TheFileIsWrittenCompactlyAndRemovedWhenCleared) {
  // Writing does not check the form of the id: "abc" is stored as it is, although reading the file
  // would refuse it.
  set_pending_result(app, std::string("abc"));
  std::ifstream in(pending_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"id":"abc"})");
  set_pending_result(app, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(pending_file()));
  EXPECT_FALSE(app.state().pending_result_id.get());
}

}  // namespace
}  // namespace talvira
