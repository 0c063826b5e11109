// Presses from a desktop's own key binding (GNOME runs our press command on every press
// and auto-repeat, never on release): telling a hold's first press from its repeats, and
// what each mode asks of the dictation controller.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "shortcuts/press_tracker.h"
#include "shortcuts/shortcut_presses.h"
#include "shortcuts/shortcut_state.h"
#include "support/fake_shell.h"
#include "support/recorded_dictation_requests.h"

namespace talvira {
namespace {

using namespace std::chrono_literals;
using Clock = PressTracker::Clock;
using Press = PressTracker::Press;

TEST(PressTracker, TellsARepeatFromANewPressByTheRhythm) {
  const KeyRepeat gnome{true, 500ms, 30ms};
  struct Case {
    const char* what;
    std::vector<int> at_ms;  // when each press was made, in the order they arrive
    std::vector<Press> expected;
  };
  const Press f = Press::First, r = Press::Repeat;
  const Case cases[] = {
      {"a one-second hold at GNOME's defaults",
       {0, 500, 530, 560, 590, 620, 650, 680, 710, 740, 770, 800, 830, 860, 890, 920, 950, 980},
       {f, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r}},
      // Start times of one hold's repeats on a busy machine: 40 to 300 ms apart.
      {"a hold whose repeats the loaded desktop ran unevenly",
       {0, 510, 560, 590, 700, 740, 1040, 1080},
       {f, r, r, r, r, r, r, r}},
      {"a quick second tap, before a first repeat could come", {0, 250}, {f, f}},
      {"the first repeat comes one delay after the press, or a little sooner", {0, 300, 330}, {f, r, r}},
      {"a first repeat as late as the margin allows", {0, 1000}, {f, r}},
      {"a second tap after the delay and the margin", {0, 1001}, {f, f}},
      {"a press one interval and the margin after the latest repeat is one more", {0, 500, 1030}, {f, r, r}},
      {"a press after a longer gap is a new press", {0, 500, 1031}, {f, r, f}},
      {"a burst made late and arriving out of order", {0, 520, 521, 515, 560}, {f, r, r, r, r}},
      {"two taps a second and a half apart", {0, 1500}, {f, f}},
  };
  for (const Case& c : cases) {
    PressTracker tracker;
    const Clock::time_point start{};
    for (std::size_t i = 0; i < c.at_ms.size(); ++i)
      EXPECT_EQ(tracker.press(start + std::chrono::milliseconds(c.at_ms[i]), gnome), c.expected[i])
          << c.what << ", press " << i;
  }
}

TEST(PressTracker, TheHoldEndsWhenItsNextRepeatIsOverdue) {
  PressTracker tracker;
  const KeyRepeat repeat{true, 400ms, 50ms};
  const Clock::time_point t0{};
  EXPECT_FALSE(tracker.hold_ends());
  tracker.press(t0, repeat);
  EXPECT_EQ(tracker.hold_ends(), t0 + 400ms + kRepeatMargin);  // the first waits the delay
  tracker.press(t0 + 400ms, repeat);
  EXPECT_EQ(tracker.hold_ends(), t0 + 450ms + kRepeatMargin);
  const unsigned hold = tracker.hold_number();
  tracker.end_hold();
  EXPECT_FALSE(tracker.hold_ends());
  EXPECT_EQ(tracker.press(t0 + 451ms + kRepeatMargin, repeat), Press::First)
      << "a press made after the end begins a new hold";
  EXPECT_NE(tracker.hold_number(), hold);
}

TEST(PressTracker, PressesCountWhenTheyWereMadeHoweverLateTheyArrive) {
  const KeyRepeat gnome{true, 500ms, 30ms};
  PressTracker tracker;
  const Clock::time_point t0{};
  auto at = [&](int ms) { return tracker.press(t0 + std::chrono::milliseconds(ms), gnome); };
  EXPECT_EQ(at(0), Press::First);
  EXPECT_EQ(at(500), Press::Repeat);
  EXPECT_EQ(at(560), Press::Repeat);
  EXPECT_EQ(at(530), Press::Repeat) << "one arriving after a later one";
  EXPECT_EQ(tracker.hold_ends(), t0 + 560ms + gnome.interval + kRepeatMargin) << "the end never moves back";
  tracker.end_hold();
  // A busy app receives the rest of the hold's repeats only now: they are no new press.
  for (int ms : {590, 620, 650}) EXPECT_EQ(at(ms), Press::Repeat) << ms;
  EXPECT_FALSE(tracker.hold_ends()) << "the hold stays over";
  // A tap made after the hold's end is one, even when it arrives behind them.
  EXPECT_EQ(at(1200), Press::First);
}

TEST(PressTracker, WithKeyRepeatOffEveryPressIsAFirstPress) {
  PressTracker tracker;
  const KeyRepeat off{false, 500ms, 30ms};
  const Clock::time_point t0{};
  for (int ms : {0, 10, 20}) EXPECT_EQ(tracker.press(t0 + std::chrono::milliseconds(ms), off), Press::First);
  EXPECT_FALSE(tracker.hold_ends());
}

// The adapter with the real runtime and timers, against recorded dictation requests.
using Requests = testing::RecordedDictationRequests;

struct PressFixture {
  testing::Harness h;
  Requests requests;
  explicit PressFixture(const char* mode) {
    EXPECT_TRUE(h.setup().has_value());
    h.app.state().settings.with([&](Settings& s) { s.mode = mode; });
  }
  // Presses go in on the fake main thread, as application actions arrive.
  void press(ShortcutPresses& presses) {
    std::atomic<bool> done{false};
    h.app.post_to_main([&] {
      presses.press();
      done = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
  }
  // A hold at the given repeat rate for `length`; when its last press went in.
  Clock::time_point hold(ShortcutPresses& presses, const KeyRepeat& repeat, std::chrono::milliseconds length) {
    const auto start = Clock::now();
    auto last = start;
    press(presses);
    std::this_thread::sleep_until(start + repeat.delay);
    while (Clock::now() - start < length) {
      last = Clock::now();
      press(presses);
      std::this_thread::sleep_for(repeat.interval);
    }
    return last;
  }
};

const KeyRepeat kFast{true, 100ms, 20ms};

TEST(ShortcutPresses, HoldModeRecordsWhileRepeatsArriveAndStopsWhenTheyStop) {
  PressFixture f("hold");
  ShortcutPresses presses(f.h.app, [] { return kFast; });
  f.hold(presses, kFast, 600ms);
  EXPECT_EQ(Requests::starts, 1);
  EXPECT_EQ(Requests::stops, 0) << "repeats mean the keys are still held";
  const auto released = Clock::now();
  ASSERT_TRUE(testing::eventually([] { return Requests::stops == 1; }, 3s));
  EXPECT_GE(Clock::now() - released, kFast.interval) << "stopped only once a repeat was overdue";

  // The next hold starts again, and a single tap stops after the delay and the margin.
  f.press(presses);
  EXPECT_EQ(Requests::starts, 2);
  ASSERT_TRUE(testing::eventually([] { return Requests::stops == 2; }, 3s));
  EXPECT_EQ(Requests::starts, 2);
}

TEST(ShortcutPresses, ToggleModeIgnoresTheRepeatsOfTheSameHold) {
  PressFixture f("toggle");
  ShortcutPresses presses(f.h.app, [] { return kFast; });
  f.hold(presses, kFast, 400ms);
  EXPECT_EQ(Requests::starts, 1);
  EXPECT_EQ(Requests::stops, 0);
  std::this_thread::sleep_for(kFast.interval + kRepeatMargin + 50ms);
  EXPECT_EQ(Requests::stops, 0) << "toggle mode does not stop when the keys are released";
  f.hold(presses, kFast, 300ms);
  EXPECT_EQ(Requests::starts, 1);
  EXPECT_EQ(Requests::stops, 1);
}

TEST(ShortcutPresses, WithKeyRepeatOffHoldModePressesStartAndStop) {
  PressFixture f("hold");
  const KeyRepeat off{false, 500ms, 30ms};
  ShortcutPresses presses(f.h.app, [=] { return off; });
  f.press(presses);
  EXPECT_EQ(Requests::starts, 1);
  std::this_thread::sleep_for(kRepeatMargin + 600ms);
  EXPECT_EQ(Requests::stops, 0) << "no timer ends a recording whose hold cannot be seen";
  f.press(presses);
  EXPECT_EQ(Requests::stops, 1);
}

TEST(ShortcutPresses, TheChordCountsAsHeldUntilItsHoldEndsSoTypingWaitsForIt) {
  const KeyRepeat off{false, 500ms, 30ms};
  const struct {
    const char* mode;
    KeyRepeat repeat;
    std::chrono::milliseconds held;  // how long the keys stay down
  } cases[] = {
      {"toggle", kFast, 300ms},  // the stop press of toggle mode, held with repeats
      {"toggle", kFast, 0ms},    // a tap: no repeat at all
      {"hold", kFast, 300ms},
      {"toggle", off, 0ms},  // without repeats: a short while after the press
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.repeat.enabled ? "" : ", key repeat off") + ", held " +
                 std::to_string(c.held.count()) + " ms");
    PressFixture f(c.mode);
    ShortcutPresses presses(f.h.app, [&] { return c.repeat; });
    Clock::time_point last;
    if (c.held.count() > 0) {
      last = f.hold(presses, c.repeat, c.held);
    } else {
      last = Clock::now();
      f.press(presses);
    }
    EXPECT_TRUE(f.h.app.state().shortcut_down.load()) << "down right after the last press";
    ASSERT_TRUE(testing::eventually([&] { return !f.h.app.state().shortcut_down.load(); }, 3s));
    // With key repeat off a deliberate tap (up to 300 ms) counts as held.
    const auto overdue = c.repeat.enabled ? c.repeat.interval + kRepeatMargin : 300ms;
    EXPECT_GE(Clock::now() - last, overdue) << "not before a repeat was overdue";
  }
}

// A press stamped as the press command stamps it: made `ago` before now.
std::int64_t made(std::chrono::milliseconds ago) {
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return static_cast<std::int64_t>(boot.tv_sec) * 1'000'000 + boot.tv_nsec / 1000 - ago.count() * 1000;
}

TEST(ShortcutPresses, ABacklogOfRepeatsDoesNotSwallowTheNextTapInToggleMode) {
  PressFixture f("toggle");
  ShortcutPresses presses(f.h.app, [] { return kFast; });
  // A hold of 300 ms whose press and repeats reach the busy app 700 ms late, all at once,
  // then a tap made 1.2 s after the hold began, arriving right behind them.
  const auto press_made = [&](std::chrono::milliseconds ago) {
    std::atomic<bool> done{false};
    f.h.app.post_to_main([&] {
      presses.press(made(ago));
      done = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
  };
  press_made(1900ms);
  for (int ms = 100; ms <= 300; ms += 20) press_made(1900ms - std::chrono::milliseconds(ms));
  EXPECT_EQ(Requests::starts, 1);
  press_made(700ms);
  EXPECT_EQ(Requests::stops, 1) << "the tap made after the hold stops, late as it arrives";
  EXPECT_EQ(Requests::starts, 1);
}

TEST(ShortcutPresses, PressesWhileTheShortcutFieldRecordsStartNothing) {
  PressFixture f("toggle");
  ShortcutPresses presses(f.h.app, [] { return kFast; });
  set_shortcut_capture(f.h.app, true);
  f.press(presses);
  set_shortcut_capture(f.h.app, false);
  EXPECT_EQ(Requests::starts, 0);
}

}  // namespace
}  // namespace talvira
