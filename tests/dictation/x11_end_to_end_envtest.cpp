// The X11 road of one dictation: the real shortcut held and released (key events through
// the X server), the local service transcribing, and the transcript typed into the window
// that had the focus.
#include <gtest/gtest.h>

#include "dictation_fixture.h"
#include "shortcuts/global_shortcuts.h"
#include "shortcuts/shortcut_state.h"
#include "support/x_desktop.h"

namespace talvira {
namespace {

using local_service::transcript_for;

// Starts from the fixture's dictation services and puts two of the default ones back, so focus
// capture and text delivery go through the real desktop while the other services stay as the
// fixture set them.
class EndToEnd : public testing::DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    // Works on a copy of the app's current services: only the two members assigned below change
    // before the whole set is put back.
    DictationServices s = dictation_services(app);
    s.capture_focus_target = default_dictation_services().capture_focus_target;
    s.deliver_text = default_dictation_services().deliver_text;
    set_dictation_services(app, s);
    install_global_shortcuts(start_x11_shortcuts());
  }
  // The installed shortcuts are global rather than part of the fixture, so they are cleared here
  // and do not carry over into the next test.
  void TearDown() override { install_global_shortcuts(nullptr); }
};

TEST_F(EndToEnd, HoldTheShortcutSpeakReleaseAndTheTextIsTyped) {
  testing::Terminal terminal("talvira-e2e-target");
  app.state().settings.with([](Settings& s) {
    s.mode = "hold";
    s.output = "insert";
  });
  ASSERT_TRUE(apply_shortcut(app).has_value());
  // Only presses the keys: hold mode needs them down until the keyup below.
  testing::shell_output("xdotool keydown ctrl+alt+space");
  ASSERT_TRUE(wait_for_phase("recording"));
  // Leaves the recording open for 800 ms so the microphone has time to produce audio.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  testing::shell_output("xdotool keyup space keyup alt keyup ctrl");
  json final_state = wait_until_done();
  // The expected text is worked out from the audio actually produced, since its length varies with
  // timing from run to run.
  const std::string text = transcript_for(microphone.produced());
  EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  EXPECT_EQ(final_state["delivery"], json({{"inserted", true}, {"copied", false}, {"message", "ready"}}));
  // Typed keys reach the terminal asynchronously, so the comparison waits until enough bytes for
  // the whole transcript have arrived.
  ASSERT_TRUE(terminal.wait_for_bytes(text.size()));
  EXPECT_EQ(terminal.typed(), text);
}

TEST_F(EndToEnd, ToggleWithBothOutputs) {
  testing::Terminal terminal("talvira-e2e-toggle");
  app.state().settings.with([](Settings& s) {
    s.mode = "toggle";
    s.output = "both";
  });
  ASSERT_TRUE(apply_shortcut(app).has_value());
  // A full press and release: in toggle mode recording must go on after the keys are up, until the
  // second press below ends it.
  testing::shell_output("xdotool key ctrl+alt+space");
  ASSERT_TRUE(wait_for_phase("recording"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  testing::shell_output("xdotool key ctrl+alt+space");
  json final_state = wait_until_done();
  const std::string text = transcript_for(microphone.produced());
  EXPECT_EQ(final_state["delivery"], json({{"inserted", true}, {"copied", true}, {"message", "ready"}}));
  ASSERT_TRUE(terminal.wait_for_bytes(text.size()));
  EXPECT_EQ(terminal.typed(), text);
  EXPECT_EQ(shell.clipboard_text(), text);
}

}  // namespace
}  // namespace talvira
