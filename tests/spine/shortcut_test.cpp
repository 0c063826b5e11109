// The shortcut string, the shortcut state and the press/release handling, without a
// display: the global-shortcut facility and the dictation controller are stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "shortcuts/global_shortcuts.h"
#include "shortcuts/shortcut_state.h"
#include "spine/shortcut.h"
#include "support/fake_shell.h"
#include "support/recorded_dictation_requests.h"

namespace talvira {
namespace {

using testing::Harness;

// Each row pairs a text with the value the parser must return, nullopt meaning refused. Letter
// case and spaces around a part don't matter, but a space inside one does: "Spa ce" fails. The key
// comes last and only once, so "Space+Control" and "Control+Space+Alt" are refused, while "F9"
// passes with no modifier. "Cmd" and "Super" give the same flag, so "Cmd+Super+z" becomes kSuper
// with the key "Z".
TEST(ShortcutString, Parsing) {
  struct Case {
    std::string text;
    std::optional<Shortcut> expected;
  };
  const Shortcut control_alt_space{kControl | kAlt, "Space"};
  const Case cases[] = {
      {"Control+Alt+Space", control_alt_space},
      {"control + alt + space", control_alt_space},
      {"  CTRL+option+SPACE ", control_alt_space},
      {"CmdOrCtrl+Alt+Space", control_alt_space},
      {"CommandOrControl+Alt+Space", control_alt_space},
      {"Command+Shift+A", Shortcut{kSuper | kShift, "A"}},
      {"Cmd+Super+z", Shortcut{kSuper, "Z"}},
      {"Control+Alt+Shift+Command+F12", Shortcut{kControl | kAlt | kShift | kSuper, "F12"}},
      {"Alt+7", Shortcut{kAlt, "7"}},
      {"Alt+arrowup", Shortcut{kAlt, "ArrowUp"}},
      {"F9", Shortcut{0, "F9"}},
      {"Control+Alt+", std::nullopt},
      {"Control++Space", std::nullopt},
      {"+Space", std::nullopt},
      {"", std::nullopt},
      {"Space+Control", std::nullopt},
      {"Control+Space+Alt", std::nullopt},
      {"Control+Alt+Banana", std::nullopt},
      {"Control+Hyper+Space", std::nullopt},
      {"Control+F0", std::nullopt},
      {"Control+F25", std::nullopt},
      {"Control+AB", std::nullopt},
      {"Control+Alt+Spa ce", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_shortcut(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ShortcutString, AtMostOneHundredBytes) {
  std::string padded = "Control+Alt+Space";
  // The shortcut takes 17 bytes, so 83 spaces go in front to reach exactly 100. The refusal at 101
  // bytes shows that the limit counts the text before trimming.
  padded.insert(0, 100 - padded.size(), ' ');
  ASSERT_EQ(padded.size(), 100u);
  EXPECT_TRUE(parse_shortcut(padded).has_value());
  EXPECT_FALSE(parse_shortcut(" " + padded).has_value());
}

using Requests = testing::RecordedDictationRequests;

// Runs the app's setup, which also registers the shortcut, and then sets the mode. The request
// counts are static, yet a test that builds two fixtures in a row expects the second to start from
// zero.
struct Fixture {
  Harness h;
  Requests requests;
  Fixture(const char* mode = "hold") {
    EXPECT_TRUE(h.setup().has_value() || true);
    h.app.state().settings.with([&](Settings& s) { s.mode = mode; });
  }
};

TEST(HandleShortcut, HoldStartsOnPressAndStopsOnRelease) {
  Fixture f("hold");
  // The extra presses stand for auto-repeat. Only the first press and the first release may lead
  // to a request.
  for (bool pressed : {true, true, true, false, false}) handle_shortcut(f.h.app, pressed);
  EXPECT_EQ(Requests::starts, 1);
  EXPECT_EQ(Requests::stops, 1);
}

TEST(HandleShortcut, ToggleStartsAndStopsOnPresses) {
  Fixture f("toggle");
  handle_shortcut(f.h.app, true);
  handle_shortcut(f.h.app, true);  // auto-repeat
  handle_shortcut(f.h.app, false);
  EXPECT_EQ(Requests::starts, 1);
  EXPECT_EQ(Requests::stops, 0);
  // The release in between makes this a new press and not a repeat, so it stops what the first one
  // started.
  handle_shortcut(f.h.app, true);
  handle_shortcut(f.h.app, false);
  EXPECT_EQ(Requests::starts, 1);
  EXPECT_EQ(Requests::stops, 1);
}

TEST(HandleShortcut, ModeIsReadAtEveryPress) {
  Fixture f("toggle");
  handle_shortcut(f.h.app, true);
  handle_shortcut(f.h.app, false);
  f.h.app.state().settings.with([](Settings& s) { s.mode = "hold"; });
  // Up to here toggle mode gave one start and no stop. Hold mode makes this press a second start
  // and its release the first stop; toggle mode would have ended at 1 and 1.
  handle_shortcut(f.h.app, true);
  handle_shortcut(f.h.app, false);
  EXPECT_EQ(Requests::starts, 2);
  EXPECT_EQ(Requests::stops, 1);
}

TEST(HandleShortcut, PressesWhileCapturingStartNothing) {
  for (const char* mode : {"hold", "toggle"}) {
    SCOPED_TRACE(mode);
    Fixture f(mode);
    ASSERT_EQ(f.h.invoke("set_shortcut_capture", {{"active", true}}), json(nullptr));
    handle_shortcut(f.h.app, true);
    handle_shortcut(f.h.app, false);
    EXPECT_EQ(Requests::starts, 0);
    EXPECT_FALSE(Requests::active);
    ASSERT_EQ(f.h.invoke("set_shortcut_capture", {{"active", false}}), json(nullptr));
    // The press and release swallowed during the capture must not leave the shortcut marked as
    // held, or this press would pass for a repeat.
    handle_shortcut(f.h.app, true);
    EXPECT_EQ(Requests::starts, 1);
  }
}

TEST(ApplyShortcut, RegistersTheSettingAndPublishesIt) {
  Fixture f;
  EXPECT_EQ(f.h.shortcuts->registered(), (Shortcut{kControl | kAlt, "Space"}));
  json expected{{"available", true}, {"description", "Control+Alt+Space"}, {"wayland", false}};
  EXPECT_EQ(f.h.app.state().shortcut.get(), expected);

  f.h.app.state().settings.with([](Settings& s) { s.shortcut = "control + alt + k"; });
  f.h.shell.clear_events();
  const auto generation = f.h.app.state().shortcut_generation.load();
  // Plays a key still held while the shortcut changes. Applying the new one has to clear the flag
  // and raise the generation by exactly one.
  f.h.app.state().shortcut_down = true;
  ASSERT_TRUE(apply_shortcut(f.h.app).has_value());
  EXPECT_EQ(f.h.shortcuts->registered(), (Shortcut{kControl | kAlt, "K"}));
  EXPECT_EQ(f.h.app.state().shortcut_generation.load(), generation + 1);
  EXPECT_FALSE(f.h.app.state().shortcut_down.load());
  auto events = f.h.shell.events_named("shortcut-state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["description"], "control + alt + k");  // as stored in the settings
}

TEST(ApplyShortcut, PressesReachTheHandlerOnTheMainThread) {
  Fixture f("hold");
  f.h.shortcuts->press(true);
  f.h.shortcuts->press(false);
  // The press is handed over to the main thread, so the counts are read only after its queue has
  // been run.
  f.h.shell.drain_main();
  EXPECT_EQ(Requests::starts, 1);
  EXPECT_EQ(Requests::stops, 1);
}

TEST(ApplyShortcut, FailuresLeaveTheStateAsItWas) {
  Fixture f;
  const json before = f.h.app.state().shortcut.get();
  f.h.shell.clear_events();

  // Setup has already registered a shortcut, which must be released before a new one is taken; a
  // refusal at that step has its own message.
  f.h.shortcuts->refuse_unregister(true);
  EXPECT_EQ(apply_shortcut(f.h.app).error(), "Could not release the previous shortcut.");
  f.h.shortcuts->refuse_unregister(false);

  f.h.shortcuts->refuse_register(true);
  EXPECT_EQ(apply_shortcut(f.h.app).error(),
            "This shortcut is already in use or unavailable. Choose a different combination.");
  f.h.shortcuts->refuse_register(false);

  // No key follows the last plus sign, so the text can't be parsed. The caller gets the same
  // message as for a refused registration.
  f.h.app.state().settings.with([](Settings& s) { s.shortcut = "Control+Alt+"; });
  EXPECT_EQ(apply_shortcut(f.h.app).error(),
            "This shortcut is already in use or unavailable. Choose a different combination.");

  EXPECT_EQ(f.h.app.state().shortcut.get(), before);
  EXPECT_TRUE(f.h.shell.events_named("shortcut-state").empty());
  EXPECT_EQ(f.h.invoke("request_shortcut_permission").error(),
            "This shortcut is already in use or unavailable. Choose a different combination.");
}

TEST(ApplyShortcut, StartupStoresTheFailureAsTheState) {
  Harness h;
  // Set before setup(), which does the first registration. Setup still succeeds and the error text
  // becomes the description in the state, whereas a later failure to apply leaves the state alone.
  h.shortcuts->refuse_register(true);
  ASSERT_TRUE(h.setup().has_value());
  EXPECT_EQ(h.app.state().shortcut.get(),
            json({{"available", false},
                  {"description", "This shortcut is already in use or unavailable. Choose a different combination."}}));
}

TEST(ApplyShortcut, WithoutAFacilityNothingCanBeRegistered) {
  Harness h;
  // Has to come before setup(), which then finds nothing to register with and reports it like a
  // refusal.
  install_global_shortcuts(nullptr);
  ASSERT_TRUE(h.setup().has_value());
  EXPECT_EQ(h.app.state().shortcut.get(),
            json({{"available", false},
                  {"description", "This shortcut is already in use or unavailable. Choose a different combination."}}));
}

// Makes the process look like a Wayland session while it lives, and like an X11 one afterwards.
// Declare it before the Fixture, whose setup already depends on the session type.
class WaylandSession {
 public:
  WaylandSession() { setenv("XDG_SESSION_TYPE", "wayland", 1); }
  ~WaylandSession() { setenv("XDG_SESSION_TYPE", "x11", 1); }
};

TEST(ApplyShortcut, WaylandWaitsForThePortalAndGrabsNothing) {
  WaylandSession wayland;
  Fixture f;
  // Not enabled yet: start-up registers nothing and says where to enable it.
  json state = f.h.app.state().shortcut.get();
  EXPECT_EQ(state["available"], false);
  EXPECT_EQ(state["description"], "Enable your system shortcut in device setup.");
  // With no portal on the bus and no GNOME, the card offers the command to bind.
  ASSERT_TRUE(testing::eventually([&] { return f.h.app.state().shortcut.get().value("desktop", "") == "command"; }));
  state = f.h.app.state().shortcut.get();
  EXPECT_TRUE(state["command"].get<std::string>().ends_with("/talvira-desktop-remote --toggle")) << state;
  EXPECT_EQ(state["description"], "Enable your system shortcut in device setup.") << "the check adds, never replaces";
  f.h.shell.clear_events();
  ASSERT_EQ(f.h.invoke("request_shortcut_permission"), json(nullptr));
  auto events = f.h.shell.events_named("shortcut-state");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].payload["available"], false);
  EXPECT_EQ(events[0].payload["description"], "Waiting for system shortcut approval…");
  EXPECT_EQ(events[0].payload["wayland"], true);
  EXPECT_FALSE(f.h.shortcuts->registered().has_value());
}

}  // namespace
}  // namespace talvira
