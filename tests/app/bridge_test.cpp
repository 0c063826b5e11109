/*
 * Drives the command bridge by name and JSON arguments through a Harness, and checks the answers,
 * the error sentences and the traces left in the fake shell and the app state. The tests go from
 * the catalogue and the argument checks, through the start-up snapshot and single commands, to a
 * sweep that calls nearly the whole catalogue. Each test has its own Harness, so nothing carries
 * over from one to the next.
 */
#include <gtest/gtest.h>

#include "app/bridge.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using testing::Harness;

class BridgeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a half-built
  // harness.
  void SetUp() override { ASSERT_TRUE(h.setup()); }
  Harness h;
};

TEST_F(BridgeTest, CatalogueDeclaresEveryCommandOnceWithItsThread) {
  // Adding, removing or renaming a command, or changing where it runs, fails the test until this
  // table is changed to match.
  const std::map<std::string, Runs> expected{{"get_state", Runs::Task},
                                             {"list_microphones", Runs::Main},
                                             {"get_permissions", Runs::Main},
                                             {"request_microphone_permission", Runs::Task},
                                             {"request_insertion_permission", Runs::Task},
                                             {"request_shortcut_permission", Runs::Main},
                                             {"add_gnome_shortcut", Runs::Main},
                                             {"remove_gnome_shortcut", Runs::Main},
                                             {"report_setup_event", Runs::Main},
                                             {"start_login", Runs::Main},
                                             {"sign_out", Runs::Task},
                                             {"refresh_quota", Runs::Task},
                                             {"save_settings", Runs::Main},
                                             {"start_dictation", Runs::Main},
                                             {"stop_dictation", Runs::Main},
                                             {"cancel_dictation", Runs::Main},
                                             {"clear_result", Runs::Main},
                                             {"copy_result", Runs::Main},
                                             {"dismiss_overlay_result", Runs::Main},
                                             {"recover_result", Runs::Task},
                                             {"discard_result", Runs::Task},
                                             {"open_page", Runs::Main},
                                             {"open_settings", Runs::Main},
                                             {"set_shortcut_capture", Runs::Main},
                                             {"quit_app", Runs::Main},
                                             {"get_local_service", Runs::Main},
                                             {"set_server_key", Runs::Task},
                                             {"set_tidy_key", Runs::Task},
                                             {"search_history", Runs::Task},
                                             {"delete_history_entry", Runs::Task},
                                             {"clear_history", Runs::Task},
                                             {"type_history_entry", Runs::Task},
                                             {"list_models", Runs::Task},
                                             {"download_model", Runs::Task},
                                             {"cancel_model_download", Runs::Task},
                                             {"remove_model", Runs::Task},
                                             {"check_model_folder", Runs::Task}};
  std::map<std::string, Runs> declared;
  for (const Command& c : command_catalogue()) {
    // The duplicate check has to happen here: emplace keeps the first entry and ignores the
    // second, so the comparison of the two maps would not notice a name declared twice.
    EXPECT_TRUE(declared.emplace(std::string(c.name), c.runs).second) << c.name << " is declared twice";
  }
  EXPECT_EQ(declared, expected);
}

TEST_F(BridgeTest, RefusesUnknownNamesAndBadArgumentsWithoutRunningTheCommand) {
  struct Case {
    const char* command;
    json args;
    const char* sentence;
  };
  // Null is not treated alike everywhere: copy_result takes a string or null, while
  // dismiss_overlay_result and open_page refuse null. The two save_settings cases match the rules
  // of settings_from_json, one with an unknown key and one with null for a boolean. The array
  // given to get_state shows that the shape of the arguments is checked even for a command that
  // can be called without them.
  const Case cases[] = {
      {"make_coffee", json::object(), "There is no command named \"make_coffee\"."},
      {"open_page", json::object(), "The command \"open_page\" needs the argument \"page\"."},
      {"open_page", json{{"page", 3}}, "The argument \"page\" of the command \"open_page\" must be a string."},
      {"open_page", json{{"page", nullptr}}, "The argument \"page\" of the command \"open_page\" must be a string."},
      {"set_shortcut_capture", json{{"active", "yes"}},
       "The argument \"active\" of the command \"set_shortcut_capture\" must be true or false."},
      {"dismiss_overlay_result", json{{"resultId", nullptr}},
       "The argument \"resultId\" of the command \"dismiss_overlay_result\" must be a string."},
      {"copy_result", json{{"resultId", 7}},
       "The argument \"resultId\" of the command \"copy_result\" must be a string or null."},
      {"save_settings", json{{"settings", {{"mode", "toggle"}, {"colour", "blue"}}}},
       "The argument \"settings\" of the command \"save_settings\" must be a valid settings object."},
      {"save_settings", json{{"settings", {{"sounds", nullptr}}}},
       "The argument \"settings\" of the command \"save_settings\" must be a valid settings object."},
      {"get_state", json::array(), "The command \"get_state\" needs its arguments as an object."},
      {"set_server_key", json::object(), "The command \"set_server_key\" needs the argument \"key\"."},
      {"set_server_key", json{{"key", nullptr}},
       "The argument \"key\" of the command \"set_server_key\" must be a string."},
      {"set_tidy_key", json{{"key", 42}}, "The argument \"key\" of the command \"set_tidy_key\" must be a string."},
  };
  for (const Case& c : cases) {
    auto answer = h.invoke(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.sentence);
  }
  // Had a refused open_page or set_shortcut_capture run after all, it could have left an opened
  // address or a raised flag, so both are checked once the cases are through.
  EXPECT_TRUE(h.shell.opened_urls().empty());
  EXPECT_FALSE(h.app.state().shortcut_capture.load());
}

TEST_F(BridgeTest, SnapshotHasEveryKeyWithItsStartUpValue) {
  auto snapshot = h.invoke("get_state");
  ASSERT_TRUE(snapshot) << snapshot.error();
  const json& s = *snapshot;
  // The loop names a key that is missing and the count below catches one that was added, so
  // together they pin the exact set of keys.
  for (const char* key : {"settings", "platform", "wayland", "version", "release_channel", "permissions", "account",
                          "dictation", "shortcut", "last", "pending", "server_key_set", "tidy_key_set"})
    EXPECT_TRUE(s.contains(key)) << key;
  EXPECT_EQ(s.size(), 13u);
  EXPECT_EQ(s["platform"], "linux");
  // Version and channel are written out as literals, so a change to either must be made here as
  // well.
  EXPECT_EQ(s["version"], "0.1.3");
  EXPECT_EQ(s["release_channel"], "preview");
  EXPECT_EQ(s["dictation"], (json{{"phase", "idle"}}));
  EXPECT_TRUE(s["last"].is_null());
  EXPECT_TRUE(s["pending"].is_null());
  // Comparing the whole object also fixes its keys: error and quota must be present as null, not
  // left out.
  EXPECT_EQ(s["account"], (json{{"connected", false}, {"connecting", false}, {"error", nullptr}, {"quota", nullptr}}));
  EXPECT_EQ(s["settings"]["shortcut"], "Control+Alt+Space");
  EXPECT_EQ(s["settings"]["service"], "talvira");
  // One key for each field of Settings, so a new preference that reaches the JSON form raises this
  // number.
  EXPECT_EQ(s["settings"].size(), 26u);
  EXPECT_EQ(s["settings"]["model_idle_minutes"], 10);
  EXPECT_EQ(s["settings"]["local_model"], "openai/whisper-base");
  EXPECT_EQ(s["server_key_set"], false);
  EXPECT_EQ(s["tidy_key_set"], false);
}

TEST_F(BridgeTest, OpenPageOpensTheThreeSiteAddressesAndRefusesTheRest) {
  // A command that succeeds with nothing to report answers JSON null, which is different from a
  // refusal.
  EXPECT_EQ(h.invoke("open_page", {{"page", "plans"}}), json(nullptr));
  EXPECT_EQ(h.invoke("open_page", {{"page", "privacy"}}), json(nullptr));
  EXPECT_EQ(h.invoke("open_page", {{"page", "connections"}}), json(nullptr));
  // Page names are matched exactly, so other case, an empty name and a path are refused. All of
  // these get the same sentence about microphone access, whatever name was asked for.
  for (const char* other : {"microphone", "accessibility", "", "../pricing", "PLANS"}) {
    auto answer = h.invoke("open_page", {{"page", other}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Open your system settings and allow microphone access for Talvira.");
  }
  // The list holds just the three accepted pages in the order they were asked for, which also
  // proves that the five refused names opened nothing.
  EXPECT_EQ(h.shell.opened_urls(), (std::vector<std::string>{"https://site.test/pricing", "https://site.test/privacy",
                                                             "https://site.test/app/desktop/connections"}));
  // Set only after the successful calls, so that the same plans page now reaches the opener and
  // fails there, giving a different sentence from that of an unknown page.
  h.shell.fail_operation("open_url");
  auto answer = h.invoke("open_page", {{"page", "plans"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not open the requested page.");
}

TEST_F(BridgeTest, ReportSetupEventAcceptsOnlyTheTwoSetupEvents) {
  EXPECT_EQ(h.invoke("report_setup_event", {{"event", "setup_viewed"}}), json(nullptr));
  EXPECT_EQ(h.invoke("report_setup_event", {{"event", "setup_completed"}}), json(nullptr));
  // An empty name, another event name and the right name in capitals are refused alike, so the
  // match is exact here too.
  for (const char* other : {"", "app_connected", "SETUP_VIEWED"}) {
    auto answer = h.invoke("report_setup_event", {{"event", other}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Unsupported setup event.");
  }
}

TEST_F(BridgeTest, DismissOverlayResultRefusesWhenNothingWaits) {
  // The id is a well-formed string and passes the argument check, so the refusal comes from the
  // command itself, which finds no result waiting.
  auto answer = h.invoke("dismiss_overlay_result", {{"resultId", "abc"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "This result is no longer waiting to be copied.");
  // The refusal must also leave the dictation state as it was.
  EXPECT_EQ(h.app.state().dictation.get(), (json{{"phase", "idle"}}));
}

TEST_F(BridgeTest, OpenSettingsShowsFocusesAndTellsThePages) {
  // The window starts hidden and minimized, so the expectations on visibility and minimizing
  // cannot pass unless the command changes both.
  h.shell.with_window("main", [](auto& w) {
    w.visible = false;
    w.minimized = true;
  });
  EXPECT_EQ(h.invoke("open_settings"), json(nullptr));
  auto main = h.shell.windows_snapshot().at("main");
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);
  // The pages must be told exactly once; a second event would fail this.
  EXPECT_EQ(h.shell.events_named("open-settings").size(), 1u);
}

TEST_F(BridgeTest, QuitEndsWithStatusZero) {
  EXPECT_EQ(h.invoke("quit_app"), json(nullptr));
  EXPECT_EQ(h.shell.quit_status(), 0);
}

TEST_F(BridgeTest, EveryCommandSettlesWhateverItsArguments) {
  for (const Command& c : command_catalogue()) {
    // These two are left out, so the sweep says nothing about how they settle.
    if (c.name == "quit_app" || c.name == "start_login") continue;
    // The first set leaves out every argument and the second gives page, resultId and active
    // values of the wrong type. Commands that need no argument really run, and one harness serves
    // the whole sweep, so what one command changes is still there for the next.
    for (const json& args : {json::object(), json{{"event", 1}, {"page", true}, {"resultId", 2}, {"active", "x"}}}) {
      // Success and refusal are equally fine here; only a missing answer counts as a failure.
      auto answer = h.invoke(c.name, args);  // Harness fails the test if this never settles.
      (void)answer;
    }
  }
}

}  // namespace
}  // namespace talvira
