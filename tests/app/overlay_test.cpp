/*
 * Drives the dictation overlay through a fake shell: a test publishes a state as JSON, lets the
 * queued main-thread work run, then reads back windows, tooltips and events. The geometry test
 * works on plain numbers without a shell, and the overlay tests rely on the same sizes, 360 by 76
 * or 256 logical pixels. Hiding is timed for real, so those tests wait out the three-second delay.
 * The remaining tests cover the tray menu, the open_settings command and the rule for releasing
 * pages.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>

#include "app/windows.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using testing::FakeWindow;
using testing::Harness;

// Neither inserted nor copied: the text still waits for the user, so the overlay must stay up, in
// its taller form, and the pages may not be released.
const json kManualSuccess{{"phase", "success"},
                          {"id", "r1"},
                          {"text", "hello"},
                          {"delivery", {{"inserted", false}, {"copied", false}, {"message", "manual_copy"}}}};
// The text has arrived where it belongs, so this result may time out and hide.
const json kInsertedSuccess{{"phase", "success"},
                            {"id", "r2"},
                            {"text", "hello"},
                            {"delivery", {{"inserted", true}, {"copied", false}, {"message", "inserted"}}}};

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.setup()); }

  // Draining the main-thread queue before returning lets a test look at the windows right after
  // publishing.
  void publish(const json& state) {
    publish_dictation_state(h.app, state);
    h.shell.drain_main();
  }
  // Returns a copy of the window as it is now. A copy taken before a publish does not show its
  // effect, so tests call this again after each change.
  FakeWindow overlay() { return h.shell.windows_snapshot().at("overlay"); }

  // Returns once a timer started now, as long as the overlay's hide delay, has run out and
  // its main-thread step has run: every hide scheduled before this call has been decided.
  void wait_past_hide_delay() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The harness and the promise are passed as parameters, not captured: a coroutine keeps its
    // parameters in its own frame, while captures would live in this temporary lambda, which is
    // gone before the timer fires.
    h.app.spawn([](Harness& h, std::shared_ptr<std::promise<void>> done) -> Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
      co_await timer.async_wait(asio::use_awaitable);
      h.shell.post_to_main([done] { done->set_value(); });
    }(h, done));
    // The bound is far above three seconds, so a slow machine passes, while a lost timer fails the
    // test instead of hanging it.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

  Harness h;
};

TEST(OverlayGeometry, CentersAtTheBottomOfTheMonitorInPhysicalPixels) {
  struct Case {
    const char* what;
    Monitor monitor;
    bool manual;
    Point expected;
  };
  // At scale 1 the overlay is 360 x 76 with a margin of 32, so on 1920 x 1080 x is (1920 - 360) /
  // 2 = 780 and y is 1080 - 76 - 32 = 972, both added to the monitor's origin. A monitor too small
  // for the overlay clamps the offset to 0: 100 - 76 - 32 is -8, so y stays at the top edge, 50.
  // Scale 0 makes size and margin 0, leaving the middle of the lower edge. Near the 32-bit limit,
  // 2147483000 + 780 is held at 2147483647.
  const Case cases[] = {
      {"scale 1", {0, 0, 1920, 1080, 1.0}, false, {780, 972}},
      {"second monitor to the right", {1920, 0, 1920, 1080, 1.0}, false, {2700, 972}},
      {"monitor above and left of the origin", {-1280, -1024, 1280, 1024, 1.0}, false, {-1280 + 460, -1024 + 916}},
      // 720 x 152 physical pixels, lower edge 64 physical pixels above the monitor's.
      {"scale 2", {0, 0, 3840, 2160, 2.0}, false, {1560, 2160 - 152 - 64}},
      // 405 x 85.5 -> 86, margin 36; (1920 - 405) / 2 = 757.5 rounds down.
      {"fractional scale with halves", {0, 0, 1920, 1080, 1.125}, false, {757, 1080 - 86 - 36}},
      {"manual copy is taller", {0, 0, 1920, 1080, 1.0}, true, {780, 1080 - 256 - 32}},
      {"monitor lower than the overlay and margin", {100, 50, 800, 100, 1.0}, false, {100 + 220, 50}},
      {"monitor narrower than the overlay", {10, 0, 300, 1080, 1.0}, false, {10, 972}},
      {"scale 0", {5, 7, 1920, 1080, 0.0}, false, {5 + 960, 7 + 1080}},
      {"position near the top of the 32-bit range", {2147483000, 0, 1920, 1080, 1.0}, false, {2147483647, 972}},
  };
  for (const Case& c : cases) {
    OverlayGeometry g = overlay_geometry(c.manual, c.monitor);
    // The size stays in logical pixels at every scale in the table; only the position is in
    // physical pixels.
    EXPECT_EQ(g.width, 360u) << c.what;
    EXPECT_EQ(g.height, c.manual ? 256u : 76u) << c.what;
    ASSERT_TRUE(g.position) << c.what;
    EXPECT_EQ(g.position->x, c.expected.x) << c.what;
    EXPECT_EQ(g.position->y, c.expected.y) << c.what;
  }
  // Without a monitor there is a size but no position, which tells the caller to leave the window
  // where it is.
  EXPECT_FALSE(overlay_geometry(false, std::nullopt).position);
}

TEST_F(OverlayTest, ConnectingFollowsTheMouseAndLaterPhasesStayOnTheOverlaysMonitor) {
  const Monitor left{0, 0, 1920, 1080, 1.0}, right{1920, 0, 3840, 2160, 2.0};
  h.shell.set_monitors({left, right});
  // x = 2500 lies beyond the left monitor's 1920 pixels, so the mouse is on the right one while
  // the overlay still sits on the left.
  h.shell.set_cursor(Point{2500, 300});
  h.shell.with_window("overlay", [&](FakeWindow& w) { w.monitor = left; });

  publish(json{{"phase", "connecting"}});
  FakeWindow w = overlay();
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.accepts_mouse);
  // On the right monitor the overlay is 720 physical pixels wide, so x is 1920 + (3840 - 720) / 2
  // = 3480.
  EXPECT_EQ(w.x, 1920 + 1560);
  EXPECT_EQ(w.y, 2160 - 152 - 64);
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(360u, 76u)) << "the size is set in logical pixels";

  // The window now sits on the right monitor; the mouse moving away does not move it.
  h.shell.with_window("overlay", [&](FakeWindow& w) { w.monitor = right; });
  h.shell.set_cursor(Point{10, 10});
  // Only the phase differs from the publish above in kind: recording keeps to the overlay's own
  // monitor, although the mouse is now on the left one.
  publish(json{{"phase", "recording"}});
  EXPECT_EQ(overlay().x, 1920 + 1560);

  // Without a monitor of its own the overlay goes to the mouse's monitor.
  h.shell.with_window("overlay", [&](FakeWindow& w) { w.monitor.reset(); });
  publish(json{{"phase", "uploading"}});
  // The mouse at (10, 10) is on the left monitor, which gives (1920 - 360) / 2 = 780.
  EXPECT_EQ(overlay().x, 780);

  // Connecting with no mouse position: the overlay's own monitor.
  h.shell.set_cursor(std::nullopt);
  h.shell.with_window("overlay", [&](FakeWindow& w) { w.monitor = right; });
  publish(json{{"phase", "connecting"}});
  EXPECT_EQ(overlay().x, 1920 + 1560);

  // No monitor at all: sized and shown where it was.
  h.shell.with_window("overlay", [&](FakeWindow& w) {
    w.monitor.reset();
    w.x = 11;
    w.y = 12;
  });
  publish(kManualSuccess);
  w = overlay();
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(std::tuple(w.x, w.y, w.height), std::tuple(11, 12, 256u));
}

TEST_F(OverlayTest, ShowingTheOverlayNeverTakesTheFocus) {
  h.shell.set_monitors({Monitor{0, 0, 1920, 1080, 1.0}});
  h.shell.set_cursor(Point{5, 5});
  // The main window has the focus first, so an overlay that took it would show up as a loss here
  // as well as on the overlay itself.
  h.shell.with_window("main", [](FakeWindow& w) { w.focused = true; });
  for (const char* phase : {"connecting", "recording", "uploading", "transcribing", "error"}) {
    publish(json{{"phase", phase}});
    auto windows = h.shell.windows_snapshot();
    EXPECT_TRUE(windows.at("overlay").visible) << phase;
    EXPECT_FALSE(windows.at("overlay").focusable) << phase;
    EXPECT_FALSE(windows.at("overlay").focused) << phase;
    EXPECT_TRUE(windows.at("main").focused) << phase;
  }
}

TEST_F(OverlayTest, PublishingStoresSendsAndSetsTheTooltipByPhase) {
  AppState& s = h.app.state();
  const auto before = s.dictation_generation.load();
  // The order matters for the checks after the loop: error and idle follow success, so last_result
  // has to survive two later states, and idle comes last, so the overlay must end up hidden.
  const std::pair<const char*, const char*> table[] = {
      {"connecting", "Talvira"},
      {"recording", "Talvira · Recording"},
      {"uploading", "Talvira · Sending dictation"},
      {"transcribing", "Talvira · Transcribing"},
      {"success", "Talvira"},
      {"error", "Talvira"},
      {"idle", "Talvira"},
  };
  for (const auto& [phase, tooltip] : table) {
    json state{{"phase", phase}};
    // A success needs its full record, because it is compared with last_result at the end.
    if (std::string_view(phase) == "success") state = kInsertedSuccess;
    publish(state);
    EXPECT_EQ(h.shell.tooltips().back(), tooltip) << phase;
    EXPECT_EQ(s.dictation.get(), state) << phase;
    EXPECT_EQ(h.shell.events_named("dictation-state").back().payload, state) << phase;
  }
  // Each publish raises the generation by exactly one, even for phases that change nothing visible
  // in the tooltip.
  EXPECT_EQ(s.dictation_generation.load(), before + std::size(table));
  EXPECT_EQ(s.last_result.get(), kInsertedSuccess) << "the last success is kept as the last result";
  EXPECT_FALSE(overlay().visible) << "idle hides the overlay at once";
}

TEST_F(OverlayTest, HidesThreeSecondsAfterTheEndUnlessNewerStateOrManualCopyKeepsIt) {
  h.shell.set_monitors({Monitor{0, 0, 1920, 1080, 1.0}});
  h.shell.set_cursor(Point{5, 5});

  // A delivered result: hidden after the delay.
  publish(json{{"phase", "connecting"}});
  publish(kInsertedSuccess);
  EXPECT_TRUE(overlay().visible);
  wait_past_hide_delay();
  EXPECT_FALSE(overlay().visible);

  // An error, then a new dictation within the delay: the old timer leaves it alone.
  publish(json{{"phase", "error"}, {"message", "The service is not reachable."}});
  // The connecting state arrives while the error's hide timer is still running. That timer has to
  // notice the newer state and do nothing when it fires.
  publish(json{{"phase", "connecting"}});
  wait_past_hide_delay();
  EXPECT_TRUE(overlay().visible) << "the previous dictation's timer hid the new overlay";

  // A result waiting for manual copy stays.
  publish(kManualSuccess);
  wait_past_hide_delay();
  EXPECT_TRUE(overlay().visible);
  // The height shows that the overlay still on screen is the manual-copy form, not a leftover from
  // the connecting state.
  EXPECT_EQ(overlay().height, 256u);
}

TEST_F(OverlayTest, TrayMenuItemsActAsTheirNamesSay) {
  h.shell.with_window("main", [](FakeWindow& w) {
    w.visible = false;
    w.minimized = true;
  });
  h.shell.press_tray_item("show");
  EXPECT_TRUE(h.shell.windows_snapshot().at("main").visible);
  EXPECT_TRUE(h.shell.windows_snapshot().at("main").focused);

  // Hides the window and takes its focus again, so the settings item has to bring both back by
  // itself.
  h.shell.with_window("main", [](FakeWindow& w) {
    w.visible = false;
    w.focused = false;
  });
  h.shell.press_tray_item("settings");
  FakeWindow main = h.shell.windows_snapshot().at("main");
  EXPECT_TRUE(main.visible && main.focused && !main.minimized);
  // A count of one also shows that the earlier "show" item did not open the settings.
  EXPECT_EQ(h.shell.events_named("open-settings").size(), 1u);

  // The test keeps its own share of the dictation, so the cancelled flag can be read whatever the
  // app does with its pointer.
  auto active = std::make_shared<ActiveDictation>();
  h.app.state().active_dictation.set(active);
  h.shell.press_tray_item("cancel");
  EXPECT_TRUE(active->cancelled);

  h.shell.press_tray_item("no-such-item");
  // An unknown item is ignored. The status is an optional, so this means no quit was asked for,
  // which differs from quitting with 0.
  EXPECT_FALSE(h.shell.quit_status());
  h.shell.press_tray_item("quit");
  EXPECT_EQ(h.shell.quit_status(), 0);
}

TEST(OpenSettingsTest, ReportsWhichStepFailed) {
  struct Case {
    const char* failing;  // a FakeShell operation, or "missing" for no main window
    const char* sentence;
  };
  const Case cases[] = {
      {"missing", "Could not open settings."}, {"unminimize", "Could not open settings."},
      {"show", "Could not open settings."},    {"focus", "Could not focus settings."},
      {"emit", "Could not open settings."},
  };
  for (const Case& c : cases) {
    // A new harness per case keeps one case's removed window or failing operation out of the next.
    testing::Harness h;
    ASSERT_TRUE(h.setup());
    if (std::string_view(c.failing) == "missing") {
      h.shell.remove_window("main");
    } else {
      h.shell.fail_operation(c.failing);
    }
    auto answer = h.invoke("open_settings");
    ASSERT_FALSE(answer) << c.failing;
    EXPECT_EQ(answer.error(), c.sentence) << c.failing;
  }
}

TEST(PagesAtRest, ReleasedOnlyWhenNoDictationRunsAndNoResultWaits) {
  struct Case {
    const char* what;
    bool running;
    json dictation;
    bool released;
  };
  const Case cases[] = {
      {"idle", false, {{"phase", "idle"}}, true},
      {"a delivered result", false, kInsertedSuccess, true},
      {"an error shown", false, {{"phase", "error"}, {"message", "No."}}, true},
      {"a result waiting for a manual copy", false, kManualSuccess, false},
      {"a dictation running with its overlay hidden", true, {{"phase", "recording"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    ASSERT_TRUE(h.setup());
    // A running dictation is known by active_dictation, which is separate from the published
    // state; either one can hold the pages back.
    if (c.running) h.app.state().active_dictation.set(std::make_shared<ActiveDictation>());
    // Sets the state directly instead of publishing it, so the overlay is not shown and no hide
    // timer starts.
    h.app.state().dictation.set(c.dictation);
    EXPECT_EQ(pages_may_be_released(h.app), c.released);
  }
}

}  // namespace
}  // namespace talvira
