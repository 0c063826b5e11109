// The X11 shortcut provider against a real X server, driven by real key events (xdotool
// sends them through XTest, as a keyboard would arrive).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "shortcuts/global_shortcuts.h"
#include "shortcuts/shortcut_state.h"
#include "spine/shortcut.h"
#include "support/fake_shell.h"
#include "support/recorded_dictation_requests.h"
#include "support/x_desktop.h"

namespace talvira {
namespace {

using testing::eventually;
using testing::Harness;
using testing::shell_output;

struct KeyLog {
  std::mutex mutex;
  std::vector<bool> keys;
  std::function<void(bool)> handler() {
    return [this](bool pressed) {
      std::lock_guard lock(mutex);
      keys.push_back(pressed);
    };
  }
  std::vector<bool> get() {
    std::lock_guard lock(mutex);
    return keys;
  }
};

void hold(const std::string& keys, std::chrono::milliseconds how_long) {
  shell_output("xdotool keydown " + keys);
  std::this_thread::sleep_for(how_long);
  shell_output("xdotool keyup " + keys);
}

TEST(X11Shortcuts, HeldCombinationGivesOnePressAndOneRelease) {
  shell_output("xset r on");
  auto provider = start_x11_shortcuts();
  ASSERT_TRUE(provider);
  KeyLog log;
  ASSERT_TRUE(provider->register_shortcut(*parse_shortcut("control + alt + space"), log.handler()).has_value());
  // Long enough for the server's auto-repeat to start.
  hold("ctrl+alt+space", std::chrono::milliseconds(1200));
  ASSERT_TRUE(eventually([&] { return log.get().size() >= 2; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log.get(), (std::vector<bool>{true, false}));

  // Other modifiers, and the bare key, are not the combination.
  shell_output("xdotool key ctrl+space key alt+space key space key ctrl+alt+shift+space");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.get().size(), 2u);
}

TEST(X11Shortcuts, MatchesWithNumLockAndCapsLockOn) {
  auto provider = start_x11_shortcuts();
  KeyLog log;
  ASSERT_TRUE(provider->register_shortcut(*parse_shortcut("Control+Alt+K"), log.handler()).has_value());
  shell_output("xdotool key Num_Lock key Caps_Lock");
  shell_output("xdotool key ctrl+alt+k");
  shell_output("xdotool key Num_Lock key Caps_Lock");
  ASSERT_TRUE(eventually([&] { return log.get().size() >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(log.get(), (std::vector<bool>{true, false}));
}

TEST(X11Shortcuts, CombinationHeldByAnotherClientIsRefused) {
  auto other = start_x11_shortcuts();
  auto ours = start_x11_shortcuts();
  KeyLog other_log, our_log;
  ASSERT_TRUE(other->register_shortcut(*parse_shortcut("Control+Alt+J"), other_log.handler()).has_value());
  EXPECT_FALSE(ours->register_shortcut(*parse_shortcut("Control+Alt+J"), our_log.handler()).has_value());
  // Nothing half-grabbed was left behind: the other client still gets its key.
  shell_output("xdotool key ctrl+alt+j");
  ASSERT_TRUE(eventually([&] { return other_log.get().size() >= 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(our_log.get().empty());
  // Once released by the other client, the combination can be had.
  ASSERT_TRUE(other->unregister_all().has_value());
  EXPECT_TRUE(ours->register_shortcut(*parse_shortcut("Control+Alt+J"), our_log.handler()).has_value());
}

TEST(X11Shortcuts, UnregisterReleasesTheGrab) {
  auto provider = start_x11_shortcuts();
  KeyLog log;
  ASSERT_TRUE(provider->register_shortcut(*parse_shortcut("Control+Alt+L"), log.handler()).has_value());
  ASSERT_TRUE(provider->unregister_all().has_value());
  shell_output("xdotool key ctrl+alt+l");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(log.get().empty());
}

// The X thread is held (here by a slow handler) past the caller's limit: the grab request
// fails and is withdrawn, so the combination is not grabbed behind the caller's back.
TEST(X11Shortcuts, ARequestNotAnsweredInTimeNeverTakesEffect) {
  auto provider = start_x11_shortcuts(std::chrono::milliseconds(300));
  ASSERT_TRUE(provider);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  ASSERT_TRUE(provider
                  ->register_shortcut(*parse_shortcut("Control+Alt+K"),
                                      [&holding, released](bool pressed) {
                                        if (!pressed) return;
                                        holding = true;
                                        released.wait();
                                      })
                  .has_value());
  shell_output("xdotool keydown ctrl+alt+k");
  ASSERT_TRUE(eventually([&] { return holding.load(); }, std::chrono::seconds(10)));
  KeyLog late_log;
  EXPECT_FALSE(provider->register_shortcut(*parse_shortcut("Control+Alt+J"), late_log.handler()).has_value());
  release.set_value();
  shell_output("xdotool keyup ctrl+alt+k");
  // Requests are answered in order: once a later one is answered, the withdrawn one is past.
  KeyLog log;
  ASSERT_TRUE(provider->register_shortcut(*parse_shortcut("Control+Alt+L"), log.handler()).has_value());
  auto other = start_x11_shortcuts();
  KeyLog other_log;
  EXPECT_TRUE(other->register_shortcut(*parse_shortcut("Control+Alt+J"), other_log.handler()).has_value())
      << "the withdrawn grab took effect after all";
  ASSERT_TRUE(provider->unregister_all().has_value());
}

// The whole path: settings → apply_shortcut → grab → key events → handle_shortcut on the
// main thread → the dictation controller (counted here).
using Requests = testing::RecordedDictationRequests;

struct App11 {
  Harness h;
  Requests requests;
  // Declared after the harness so the provider (whose handler reaches the app) stops first.
  struct Provider {
    Provider() { install_global_shortcuts(start_x11_shortcuts()); }
    ~Provider() { install_global_shortcuts(nullptr); }
  } provider;

  explicit App11(const char* mode) {
    EXPECT_TRUE(h.setup().has_value());
    h.app.state().settings.with([&](Settings& s) { s.mode = mode; });
    EXPECT_EQ(h.app.state().shortcut.get()["available"], true);
  }
  void wait_counts(int starts, int stops) {
    EXPECT_TRUE(
        eventually([&] { return Requests::starts == starts && Requests::stops == stops; }, std::chrono::seconds(10)))
        << "starts " << Requests::starts << ", stops " << Requests::stops;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.shell.drain_main();
    EXPECT_EQ(Requests::starts, starts);
    EXPECT_EQ(Requests::stops, stops);
  }
};

TEST(ShortcutOnX11, HoldModeFromRealKeys) {
  App11 a("hold");
  hold("ctrl+alt+space", std::chrono::milliseconds(1000));
  a.wait_counts(1, 1);
}

TEST(ShortcutOnX11, ToggleModeFromRealKeys) {
  App11 a("toggle");
  shell_output("xdotool key ctrl+alt+space");
  a.wait_counts(1, 0);
  shell_output("xdotool key ctrl+alt+space");
  a.wait_counts(1, 1);
}

TEST(ShortcutOnX11, IgnoredWhileTheMainWindowCapturesAShortcut) {
  App11 a("hold");
  ASSERT_EQ(a.h.invoke("set_shortcut_capture", {{"active", true}}), json(nullptr));
  hold("ctrl+alt+space", std::chrono::milliseconds(300));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  a.h.shell.drain_main();
  EXPECT_EQ(Requests::starts, 0);
  ASSERT_EQ(a.h.invoke("set_shortcut_capture", {{"active", false}}), json(nullptr));
  hold("ctrl+alt+space", std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return Requests::starts == 1; }, std::chrono::seconds(10)));
}

TEST(ShortcutOnX11, TakenCombinationKeepsTheOldShortcutWorking) {
  App11 a("toggle");
  auto other = start_x11_shortcuts();
  ASSERT_TRUE(other->register_shortcut(*parse_shortcut("Control+Alt+M"), [](bool) {}).has_value());

  // What saving the settings does: store the new string, apply, and on failure put the
  // previous settings back and apply them again.
  a.h.app.state().settings.with([](Settings& s) { s.shortcut = "Control+Alt+M"; });
  EXPECT_EQ(apply_shortcut(a.h.app).error(),
            "This shortcut is already in use or unavailable. Choose a different combination.");
  a.h.app.state().settings.with([](Settings& s) { s.shortcut = "Control+Alt+Space"; });
  ASSERT_TRUE(apply_shortcut(a.h.app).has_value());
  EXPECT_EQ(a.h.app.state().shortcut.get()["description"], "Control+Alt+Space");

  shell_output("xdotool key ctrl+alt+space");
  a.wait_counts(1, 0);
}

TEST(ShortcutOnX11, LowerCaseStringRegistersTheSameCombination) {
  Harness h;
  Requests requests;
  App11::Provider provider;
  ASSERT_TRUE(h.setup().has_value());
  h.app.state().settings.with([](Settings& s) {
    s.shortcut = "control + alt + space";
    s.mode = "toggle";
  });
  ASSERT_TRUE(apply_shortcut(h.app).has_value());
  shell_output("xdotool key ctrl+alt+space");
  EXPECT_TRUE(eventually([&] { return Requests::starts == 1; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace talvira
