// The dictation's side of pausing media: the players are paused as the recording starts,
// before the microphone opens, and resumed once the dictation is over, whether it was
// delivered, failed or was cancelled; never when the setting is off or the dictation
// ends before it records.
#include <mutex>

#include "dictation/dictation_fixture.h"

namespace talvira {
namespace {

using testing::eventually;

class MediaPauseDictation : public testing::DictationFixture {
 protected:
  // What the scripted pause saw, in order.
  struct Mark {
    std::string what;           // "pause" or "resume"
    int microphones = 0;        // microphones started by then
    std::size_t delivered = 0;  // texts delivered by then
  };

  void SetUp() override {
    DictationFixture::SetUp();
    DictationServices s = dictation_services(app);
    s.pause_media = [this](App&) {
      mark("pause");
      return std::function<void()>([this] { mark("resume"); });
    };
    set_dictation_services(app, s);
  }

  void mark(std::string what) {
    Mark m{std::move(what), microphone.started(), delivered_texts().size()};
    std::lock_guard lock(marks_mutex);
    marks.push_back(std::move(m));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(marks_mutex);
    std::vector<std::string> out;
    for (const Mark& m : marks) out.push_back(m.what);
    return out;
  }

  std::mutex marks_mutex;
  std::vector<Mark> marks;
};

TEST_F(MediaPauseDictation, PlayersPauseAsTheRecordingStartsAndResumeHoweverItEnds) {
  struct Case {
    const char* name;
    std::function<void(MediaPauseDictation&)> arrange;
    std::function<void(MediaPauseDictation&)> end;  // while recording
    const char* phase;                              // the dictation's last phase
  };
  const Case cases[] = {
      {"delivered", [](auto& t) { t.microphone.script.max_bytes = 32000; },  // ends by itself after 1 s
       [](auto&) {}, "success"},
      {"microphone fails",
       [](auto& t) {
         t.microphone.script.fail_after = {{40, "Microphone disconnected. Check your input device and permissions."}};
       },
       [](auto&) {}, "error"},
      {"cancelled", [](auto&) {}, [](auto& t) { ASSERT_TRUE(t.invoke("cancel_dictation")); }, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    microphone.script = {};
    c.arrange(*this);
    {
      std::lock_guard lock(marks_mutex);
      marks.clear();
    }
    const std::size_t delivered_before = delivered_texts().size();
    ASSERT_TRUE(invoke("start_dictation"));
    ASSERT_TRUE(wait_for_phase("recording"));
    EXPECT_EQ(seen(), std::vector<std::string>{"pause"}) << "nothing resumes while recording";
    c.end(*this);
    json final_state = wait_until_done();
    EXPECT_EQ(final_state.value("phase", ""), c.phase) << final_state.dump();
    ASSERT_EQ(seen(), (std::vector<std::string>{"pause", "resume"}));
    std::lock_guard lock(marks_mutex);
    EXPECT_EQ(marks[0].microphones, marks[1].microphones - 1) << "the pause comes before the microphone opens";
    // Delivered: the text is typed before the music plays again.
    EXPECT_EQ(marks[1].delivered - delivered_before, std::string_view(c.phase) == "success" ? 1u : 0u);
  }
}

TEST_F(MediaPauseDictation, NothingIsPausedWhenTheSettingIsOffOrTheDictationNeverRecords) {
  app.state().settings.with([](Settings& s) { s.pause_media = false; });
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done().value("phase", ""), "success");

  app.state().settings.with([](Settings& s) { s.pause_media = true; });
  token.reset();
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done().value("phase", ""), "error");
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace talvira
