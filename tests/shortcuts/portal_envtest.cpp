// The portal shortcut session against the stand-in GlobalShortcuts portal on the private
// session bus of scripts/test-env.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/preferences.h"
#include "shortcuts/desktop_shortcuts.h"
#include "shortcuts/gnome_keybinding.h"
#include "shortcuts/portal.h"
#include "shortcuts/shortcut_state.h"
#include "support/fake_portal.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using testing::eventually;
using testing::FakePortal;
using testing::Harness;

// Drives the app's portal shortcut session against a fake portal and checks what it leaves behind:
// the shortcut state, the saved preference, the settings-state events and the start and stop
// requests. A typical test sets the fake's answer modes, sets up a Harness, begins a session and
// then polls, because outcomes arrive asynchronously. The fixture makes the process look like a
// Wayland session and swaps the dictation requests for static counters, so tests that read them
// reset them first. Where a test has both, the FakePortal is declared before the Harness, so the
// app is destroyed while its portal still exists.
constexpr const char* kWaiting = "Waiting for system shortcut approval…";
constexpr const char* kTrigger = "Press Ctrl+Alt+Space";

// Counts what the shortcut asks of the dictation controller.
struct CountedRequests {
  // Static because the hooks are plain functions with no context argument. The counts therefore
  // carry over between tests and loop rounds until reset() is called.
  static inline std::atomic<int> starts{0};
  static inline std::atomic<int> stops{0};
  static Status start(App&) {
    ++starts;
    return {};
  }
  static void stop(App&) { ++stops; }
  // Reports no dictation even after start() was counted. A test that needs one in progress puts it
  // into the app state with pretend_dictation().
  static bool active(App&) { return false; }
  static void reset() {
    starts = 0;
    stops = 0;
  }
};

class PortalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* type = std::getenv("XDG_SESSION_TYPE")) session_type_ = type;
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    set_dictation_requests({&CountedRequests::start, &CountedRequests::stop, &CountedRequests::active});
  }
  // Other suites in this program run on the X11 session of the test environment.
  void TearDown() override {
    // The test body's locals, the Harness included, are destroyed before TearDown runs, so the
    // hooks are withdrawn only after the app is gone.
    set_dictation_requests({});
    if (session_type_) {
      setenv("XDG_SESSION_TYPE", session_type_->c_str(), 1);
    } else {
      unsetenv("XDG_SESSION_TYPE");
    }
  }

  // Empty when the variable was not set at all, so TearDown can tell "remove it" from "restore an
  // empty value".
  std::optional<std::string> session_type_;

  // ASSERT_TRUE returns from this helper only: a failed setup marks the test as failed, but the
  // calling test body carries on.
  static void start(Harness& h) { ASSERT_TRUE(h.setup()); }

  // What apply_shortcut does on Wayland: a new generation, the waiting state, a session.
  static std::uint64_t begin_session(Harness& h) {
    AppState& s = h.app.state();
    s.shortcut_down = false;
    // fetch_add returns the value before the addition, so a counter at 4 moves to 5 and the
    // session gets 5. The counter moves before the waiting state is written, so an older session's
    // late outcome no longer belongs to the current generation.
    const std::uint64_t generation = s.shortcut_generation.fetch_add(1) + 1;
    set_shortcut_state(h.app, false, kWaiting);
    start_portal_session(h.app, s.settings.get().shortcut, generation);
    return generation;
  }

  static json shortcut_state(Harness& h) { return h.app.state().shortcut.get(); }

  static bool state_is(Harness& h, bool available, const std::string& description) {
    json state = shortcut_state(h);
    // The default for "available" is the opposite of what is expected, so a state without that key
    // never matches. A missing "description" does match an expected empty one.
    return state.value("available", !available) == available && state.value("description", "") == description;
  }

  // Waits for the shortcut state, failing with the state that was seen instead.
  static void expect_state(Harness& h, bool available, const std::string& description) {
    // The state is read anew on each poll. The text after << is evaluated only on failure, with
    // one more read, so it can show a state newer than the last one polled.
    EXPECT_TRUE(eventually([&] { return state_is(h, available, description); }))
        << "expected " << available << " \"" << description << "\", have " << shortcut_state(h).dump();
  }

  // The session handle of the one open session at the portal.
  static std::string open_session(FakePortal& portal) {
    std::vector<std::string> sessions;
    // The predicate stores the list it has just counted, so the handle returned below comes from
    // that same snapshot and not from a second query.
    EXPECT_TRUE(eventually([&] { return (sessions = portal.sessions()).size() == 1; }));
    return sessions.empty() ? "" : sessions.front();
  }

  // Returns nullopt when the file cannot be opened, which the tests take as "nothing was saved".
  // Malformed JSON throws from parse instead.
  static std::optional<json> preferences_file(Harness& h) {
    std::ifstream in(h.config_home / "com.talvira.desktop" / "preferences.json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }

  static ActiveDictationHandle pretend_dictation(Harness& h) {
    auto active = std::make_shared<ActiveDictation>();
    active->request_id = "test";
    // The app state and the caller share ownership, so a test can still read the cancelled flag
    // after the app has dropped the dictation.
    h.app.state().active_dictation.set(active);
    return active;
  }
};

TEST_F(PortalSessionTest, ApprovalMakesTheTriggerAvailableAndIsRememberedOnce) {
  // Early: the portal sends the Response before its method reply, which a client that
  // subscribes only after the reply would miss.
  const std::pair<const char*, const char*> modes[] = {
      {"approve", "approve"}, {"early", "approve"}, {"approve", "early"}};
  for (const auto& [create, bind] : modes) {
    SCOPED_TRACE(std::string("CreateSession ") + create + ", BindShortcuts " + bind);
    // A new portal and app for each pair of modes, so the call and event counts below start from
    // zero every round.
    FakePortal portal;
    portal.set_create_mode(create);
    portal.set_bind_mode(bind);
    portal.set_trigger(kTrigger);
    Harness h;
    start(h);
    begin_session(h);
    expect_state(h, true, kTrigger);
    EXPECT_EQ(shortcut_state(h).value("wayland", false), true);

    auto created = portal.calls_named("CreateSession");
    auto bound = portal.calls_named("BindShortcuts");
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(bound.size(), 1u);
    const json& options = created[0]["options"];
    // Must stop the test here: reading a missing key from a const json object with [] is
    // undefined.
    ASSERT_TRUE(options.contains("handle_token") && options.contains("session_handle_token"));
    EXPECT_NE(options["handle_token"], bound[0]["options"]["handle_token"]) << "tokens are fresh per call";
    EXPECT_EQ(bound[0]["session"], open_session(portal));
    EXPECT_EQ(bound[0]["shortcuts"],
              json::parse(
                  R"([["dictate", {"description": "Dictate with Talvira", "preferred_trigger": "CTRL+ALT+space"}]])"));
    // KDE Plasma 5.27 registers the shortcut only from CreateSession's own list.
    EXPECT_EQ(options["shortcuts"], bound[0]["shortcuts"]);

    EXPECT_TRUE(h.app.state().settings.get().wayland_shortcut_enabled);
    auto file = preferences_file(h);
    ASSERT_TRUE(file) << "preferences.json was not written";
    EXPECT_EQ((*file)["wayland_shortcut_enabled"], true);
    // Runs the queued main-thread work first, so an event still waiting there is counted too.
    h.shell.drain_main();
    auto sent = h.shell.events_named("settings-state");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["wayland_shortcut_enabled"], true);
  }
}

TEST_F(PortalSessionTest, AnEmptyAnswerMeansNothingWasApprovedAndClosesTheSession) {
  FakePortal portal;
  portal.set_bind_mode("empty");
  Harness h;
  start(h);
  begin_session(h);
  expect_state(h, false, std::string(kNoShortcutApproved));
  // Waits until the session is gone before counting the Close calls, which arrive asynchronously.
  EXPECT_TRUE(eventually([&] { return portal.sessions().empty(); })) << "the session stayed open";
  EXPECT_EQ(portal.calls_named("Session.Close").size(), 1u);
  EXPECT_FALSE(h.app.state().settings.get().wayland_shortcut_enabled);
  EXPECT_FALSE(preferences_file(h));
  h.shell.drain_main();
  EXPECT_TRUE(h.shell.events_named("settings-state").empty());
}

TEST_F(PortalSessionTest, RefusalsAndFailuresSayTheDesktopHasNoGlobalShortcuts) {
  // Each step goes wrong in two ways while the other is approved, and all four pairs must end in
  // the same message.
  const std::pair<const char*, const char*> modes[] = {
      {"fail", "approve"}, {"decline", "approve"}, {"approve", "fail"}, {"approve", "decline"}};
  for (const auto& [create, bind] : modes) {
    SCOPED_TRACE(std::string("CreateSession ") + create + ", BindShortcuts " + bind);
    FakePortal portal;
    portal.set_create_mode(create);
    portal.set_bind_mode(bind);
    Harness h;
    start(h);
    begin_session(h);
    expect_state(h, false, std::string(kNoGlobalShortcuts));
    // Matters most for the last two pairs, where CreateSession was approved and the session has to
    // be closed after the bind went wrong.
    EXPECT_TRUE(eventually([&] { return portal.sessions().empty(); })) << "a created session stayed open";
    EXPECT_FALSE(h.app.state().settings.get().wayland_shortcut_enabled);
  }
}

TEST_F(PortalSessionTest, OnGnomeAPortalThatCannotBindGivesWayToGnomeSettings) {
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ASSERT_TRUE(gnome_keybindings_available()) << "GNOME's keybinding schemas are installed by scripts/setup";
  // (bind mode, what the card then says): a user's "no" in the desktop's own dialog is no
  // reason to leave the portal.
  const std::pair<const char*, std::string_view> cases[] = {
      {"empty", kPortalCannotBind}, {"fail", kPortalCannotBind}, {"decline", kNoGlobalShortcuts}};
  for (const auto& [bind, said] : cases) {
    SCOPED_TRACE(std::string("BindShortcuts ") + bind);
    FakePortal portal;
    portal.set_bind_mode(bind);
    Harness h;
    start(h);
    begin_session(h);
    expect_state(h, false, std::string(said));
    // The declined case skips this block, because it stays with the portal.
    if (said == kPortalCannotBind) {
      EXPECT_EQ(shortcut_state(h).value("desktop", ""), "gnome") << "the card offers GNOME Settings";
      EXPECT_EQ(wayland_shortcuts(), WaylandShortcuts::Gnome);
    }
    EXPECT_TRUE(eventually([&] { return portal.sessions().empty(); })) << "a created session stayed open";
  }
  unsetenv("XDG_CURRENT_DESKTOP");
}

TEST_F(PortalSessionTest, WithoutAPortalTheDesktopHasNoGlobalShortcuts) {
  Harness h;
  start(h);
  begin_session(h);
  expect_state(h, false, std::string(kNoGlobalShortcuts));
}

TEST_F(PortalSessionTest, AnApprovalThatCannotBeSavedWorksForThisRunOnly) {
  FakePortal portal;
  portal.set_trigger(kTrigger);
  Harness h;
  // Setup has to come before the blocking file is created, so that it is the later save of the
  // approval that fails.
  start(h);
  // A file where the configuration folder should be: the settings cannot be written.
  std::ofstream(h.config_home / "com.talvira.desktop") << "in the way";
  begin_session(h);
  // The shortcut still works, so it is reported as available, with the trigger followed by the
  // note about this session.
  expect_state(h, true, std::string(kTrigger) + std::string(kThisSessionOnly));
  // The setting stays off in memory as well as on disk, so there is no change to announce and no
  // settings-state event.
  EXPECT_FALSE(h.app.state().settings.get().wayland_shortcut_enabled);
  h.shell.drain_main();
  EXPECT_TRUE(h.shell.events_named("settings-state").empty());
}

TEST_F(PortalSessionTest, ActivatedAndDeactivatedHoldTheRecording) {
  CountedRequests::reset();
  FakePortal portal;
  portal.set_trigger(kTrigger);
  Harness h;
  start(h);
  begin_session(h);
  expect_state(h, true, kTrigger);
  const std::string session = open_session(portal);

  portal.activate(session, "dictate");
  // Waits for the first press to be counted, so the second activation arrives during a hold that
  // has already begun.
  EXPECT_TRUE(eventually([&] { return CountedRequests::starts == 1; })) << "the press started nothing";
  portal.activate(session, "dictate");  // the desktop's auto-repeat
  portal.deactivate(session, "dictate");
  // D-Bus keeps the order of messages from one sender, so once the release has been counted the
  // repeat before it has been delivered, and the check for a single start means something.
  EXPECT_TRUE(eventually([&] { return CountedRequests::stops == 1; })) << "the release stopped nothing";
  h.shell.drain_main();
  EXPECT_EQ(CountedRequests::starts, 1) << "a repeated press started another recording";
  EXPECT_TRUE(state_is(h, true, kTrigger));
}

TEST_F(PortalSessionTest, SignalsForOtherSessionsOtherIdsOrFromOtherPeersAreIgnored) {
  // Presses must start nothing; releases (after a real press) must stop nothing.
  for (bool pressed : {true, false}) {
    SCOPED_TRACE(pressed ? "Activated" : "Deactivated");
    CountedRequests::reset();
    FakePortal portal;
    Harness h;
    start(h);
    begin_session(h);
    expect_state(h, true, "Bound to CTRL+ALT+space");
    const std::string session = open_session(portal);
    // The app's own bus name, as the portal saw it when the session was created. The spoofed
    // signal needs it as its target.
    const std::string app_name = portal.calls_named("CreateSession").at(0)["sender"];
    // A release can only stop a recording that a press began, so the Deactivated round needs one
    // real press first. Without it, zero stops would prove nothing.
    if (!pressed) {
      portal.activate(session, "dictate");
      ASSERT_TRUE(eventually([&] { return CountedRequests::starts == 1; }));
    }
    auto send = [&](const std::string& on, const std::string& id) {
      pressed ? portal.activate(on, id) : portal.deactivate(on, id);
    };
    // Each of the three signals is wrong in one respect only: here the session, next the shortcut
    // id, and last the sender. A check that went missing would therefore show up in the counts.
    send("/org/freedesktop/portal/desktop/session/1_999/someone_else", "dictate");
    send(session, "other");
    portal.spoof_signal(app_name, pressed ? "Activated" : "Deactivated", session, "dictate");
    // The portal closing the session comes after all of them and ends it visibly.
    portal.close_session(session);
    expect_state(h, false, std::string(kShortcutSessionEnded));
    h.shell.drain_main();
    // The Deactivated round expects 1 because of its own real press. The ignored signals add
    // nothing in either round.
    EXPECT_EQ(CountedRequests::starts, pressed ? 0 : 1);
    EXPECT_EQ(CountedRequests::stops, 0);
  }
}

TEST_F(PortalSessionTest, TheSessionEndingWhileHeldCancelsTheDictation) {
  for (const char* ending : {"closed by the desktop", "portal vanished"}) {
    SCOPED_TRACE(ending);
    CountedRequests::reset();
    FakePortal portal;
    portal.set_trigger(kTrigger);
    Harness h;
    start(h);
    begin_session(h);
    expect_state(h, true, kTrigger);
    const std::string session = open_session(portal);
    // The start hook only counts, so pressing creates no dictation. This one is put in place
    // beforehand to give the ending session something to cancel.
    auto active = pretend_dictation(h);
    portal.activate(session, "dictate");
    ASSERT_TRUE(eventually([&] { return CountedRequests::starts == 1; }));

    if (std::string_view(ending) == "portal vanished") {
      portal.vanish();
    } else {
      portal.close_session(session);
    }
    expect_state(h, false, std::string(kShortcutSessionEnded));
    EXPECT_TRUE(eventually([&] { return active->cancelled.load(); }))
        << "the held recording must be cancelled, not transcribed";
    // A stop would end the recording normally, so the cancellation must not come with one.
    EXPECT_EQ(CountedRequests::stops, 0);
  }
}

TEST_F(PortalSessionTest, ANewerSessionRetiresTheOldOneWhichLeavesTheStateAlone) {
  // The old session is either bound already or still waiting for the user's approval.
  for (bool old_bound : {true, false}) {
    SCOPED_TRACE(old_bound ? "old session bound" : "old session waiting for approval");
    FakePortal portal;
    portal.set_trigger(kTrigger);
    portal.set_bind_mode(old_bound ? "approve" : "hold");
    Harness h;
    start(h);
    begin_session(h);
    if (old_bound) {
      expect_state(h, true, kTrigger);
    } else {
      // A held bind leaves the state at waiting, so the call reaching the portal is the only sign
      // that the old session got this far.
      ASSERT_TRUE(eventually([&] { return portal.calls_named("BindShortcuts").size() == 1; }));
    }
    const std::string old_session = open_session(portal);
    const std::string old_request = portal.calls_named("BindShortcuts").at(0)["options"]["handle_token"];

    // Set before the second session begins, so its bind is held too and the waiting state can be
    // checked before any answer.
    portal.set_bind_mode("hold");
    begin_session(h);
    ASSERT_TRUE(eventually([&] {
      for (const json& call : portal.calls_named("Session.Close"))
        if (call["path"] == old_session) return true;
      return false;
    })) << "the old session was not closed";
    if (!old_bound) {
      bool request_closed = false;
      // A request's path ends in its handle token, as in ".../request/1_42/talvira_1" for the
      // token talvira_1. The slash in the comparison makes the whole last part match, not just its
      // tail.
      for (const json& call : portal.calls_named("Request.Close"))
        request_closed |= std::string(call["path"]).ends_with("/" + old_request);
      EXPECT_TRUE(request_closed) << "the old approval request was left open";
    }
    // Checked once the old session's Close has been seen, when its retirement could have
    // overwritten the newer session's waiting state.
    EXPECT_TRUE(state_is(h, false, kWaiting)) << shortcut_state(h).dump();

    // Only the newer session answers now.
    ASSERT_TRUE(eventually([&] { return portal.calls_named("BindShortcuts").size() == 2; }));
    portal.answer_held("approve");
    expect_state(h, true, kTrigger);
    EXPECT_EQ(portal.sessions().size(), 1u);
    h.shell.drain_main();
    // One event in both rounds: a bound old session already saved the setting, so the second
    // approval changes nothing, while a waiting one never saved it and the newer session does.
    EXPECT_EQ(h.shell.events_named("settings-state").size(), 1u);
  }
}

TEST_F(PortalSessionTest, EnablingTheShortcutConnectsAndARestartReconnects) {
  FakePortal portal;
  portal.set_trigger(kTrigger);
  json saved;
  {
    // The inner scope ends the first run while the portal lives on, so the portal can see the
    // session close and then serve the restart.
    Harness h;
    start(h);
    EXPECT_TRUE(state_is(h, false, "Enable your system shortcut in device setup."));
    auto answer = h.invoke("request_shortcut_permission");
    ASSERT_TRUE(answer) << answer.error();
    expect_state(h, true, kTrigger);
    auto file = preferences_file(h);
    ASSERT_TRUE(file);
    // Copied out because the next Harness has its own configuration folder, into which the file is
    // written below.
    saved = *file;
  }
  EXPECT_TRUE(eventually([&] { return portal.sessions().empty(); })) << "ending the program left its session open";

  Harness again;
  std::filesystem::create_directories(again.config_home / "com.talvira.desktop");
  // The temporary stream closes at the end of this statement, so the file is complete before setup
  // reads it.
  std::ofstream(again.config_home / "com.talvira.desktop" / "preferences.json") << saved.dump(2);
  start(again);
  // No permission request is made in this run: setup alone reconnects, because the saved setting
  // is on.
  expect_state(again, true, kTrigger);
  // One session from each run, since this portal has recorded the calls of both.
  EXPECT_EQ(portal.calls_named("CreateSession").size(), 2u);
  again.shell.drain_main();
  EXPECT_TRUE(again.shell.events_named("settings-state").empty()) << "the setting was already saved";
}

}  // namespace
}  // namespace talvira
