// The speaking language in the tray menu: the settings form's choices, the stored one
// checked, a choice saved at once through the settings' own saving, and the check moved by
// a save from the form as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/windows.h"
#include "dictation/dictation_fixture.h"
#include "spine/preferences_file.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;
using testing::Harness;

// A core whose preferences file holds `language` when it starts.
struct TrayFixture {
  // The preferences file is written before setup() runs, so the app starts with `language` as its
  // stored choice. The harness member already exists at this point, and its config only supplies
  // the path.
  explicit TrayFixture(const std::string& language = "auto") {
    Settings stored;
    stored.language = language;
    auto path = settings_path(h.app.config());
    EXPECT_TRUE(path.has_value());
    fs::create_directories(path->parent_path());
    EXPECT_TRUE(write_settings(stored, *path));
    Status ready = h.setup();
    // A constructor cannot use gtest's ASSERT macros, so a failed setup is recorded here and the
    // test body still runs.
    EXPECT_TRUE(ready) << ready.error();
  }

  // Drains the main queue first, so a menu update still waiting there is counted. The result is
  // the option's id, such as "language:ja", or an empty string when no option is checked.
  std::string checked() {
    h.shell.drain_main();
    return h.shell.tray_checked("language");
  }
  // Reads the file afresh instead of asking the app's state, so it shows what reached the disk. A
  // file that cannot be read gives a text equal to no language code, and the failed comparison
  // then prints the reason.
  std::string stored_language() {
    auto loaded = load_settings(h.app.config());
    return loaded ? loaded->language : "(unreadable: " + loaded.error() + ")";
  }
  // The effects of the press have run on the main queue when this returns, which is why the tests
  // look at state, file and check without waiting.
  void choose(std::string_view option) {
    h.shell.press_tray_item(option);
    h.shell.drain_main();
  }

  Harness h;
};

TEST(TrayLanguage, TheMenuOffersTheFormsLanguagesByTheirOwnNamesWithTheStoredOneChecked) {
  TrayFixture f("ja");
  const std::vector<TrayEntry> menu = f.h.shell.tray_menu();
  std::vector<std::string> ids;
  for (const TrayEntry& entry : menu) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"show", "language", "settings", "cancel", "quit"}));

  // Unlike the EXPECT above, this stops the test when the size is wrong, so menu[1] is not read
  // out of range.
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[1].label, "Speaking language");
  // Flattened into pairs, so that one comparison covers ids, labels and their order.
  std::vector<std::pair<std::string, std::string>> options;
  for (const TrayEntry& option : menu[1].options) options.emplace_back(option.id, option.label);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"language:auto", "Detect automatically"},
      {"language:en", "English"},
      {"language:de", "Deutsch"},
      {"language:fr", "Français"},
      {"language:es", "Español"},
      {"language:it", "Italiano"},
      {"language:pt", "Português"},
      {"language:nl", "Nederlands"},
      {"language:pl", "Polski"},
      {"language:ja", "日本語"},
      {"language:zh", "中文"},
  };
  EXPECT_EQ(options, expected);
  EXPECT_EQ(f.checked(), "language:ja");
}

TEST(TrayLanguage, AChoiceIsSavedAtOnceAndTheFormHearsOfIt) {
  TrayFixture f;
  EXPECT_EQ(f.checked(), "language:auto");
  // The fixture starts on "auto", so each of the three is a real change, and the loop ends on
  // "auto" for the repeated choice below.
  for (const char* code : {"fr", "zh", "auto"}) {
    SCOPED_TRACE(code);
    // Cleared in each round, because exactly one settings-state event per choice is expected.
    f.h.shell.clear_events();
    f.choose(std::string("language:") + code);
    EXPECT_EQ(f.h.app.state().settings.get().language, code);
    EXPECT_EQ(f.stored_language(), code);
    EXPECT_EQ(f.checked(), std::string("language:") + code);
    auto states = f.h.shell.events_named("settings-state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].payload["language"], code);
  }
  // The one already chosen again: nothing is saved or sent.
  f.h.shell.clear_events();
  f.choose("language:auto");
  EXPECT_TRUE(f.h.shell.events_named("settings-state").empty());
  EXPECT_EQ(f.checked(), "language:auto");
}

TEST(TrayLanguage, TheCheckFollowsASaveFromTheForm) {
  TrayFixture f("de");
  for (const char* code : {"pl", "sv"}) {
    SCOPED_TRACE(code);
    // Starts from the current settings, so the save changes the language and nothing else.
    json settings = settings_to_json(f.h.app.state().settings.get());
    settings["language"] = code;
    auto saved = f.h.invoke("save_settings", json{{"settings", settings}});
    ASSERT_TRUE(saved) << saved.error();
    // A language the list lacks (kept in the file) checks none of them.
    EXPECT_EQ(f.checked(), std::string(code) == "sv" ? "" : "language:pl");
  }
  // Nothing is checked after "sv", and a choice from the tray must still work from there.
  f.choose("language:en");
  EXPECT_EQ(f.stored_language(), "en");
  EXPECT_EQ(f.checked(), "language:en");
}

TEST(TrayLanguage, ARefusedChoiceLeavesTheCheckOnTheStoredLanguage) {
  {
    SCOPED_TRACE("during a dictation: refused without a window coming forward");
    TrayFixture f("de");
    // Hidden beforehand, so a window brought forward by the refusal would show up below.
    f.h.shell.with_window("main", [](FakeWindow& w) { w.visible = false; });
    f.h.app.state().active_dictation.set(std::make_shared<ActiveDictation>());
    f.choose("language:fr");
    EXPECT_EQ(f.h.app.state().settings.get().language, "de");
    EXPECT_EQ(f.stored_language(), "de");
    EXPECT_EQ(f.checked(), "language:de");
    EXPECT_FALSE(f.h.shell.windows_snapshot()["main"].visible);
    EXPECT_TRUE(f.h.shell.events_named("request-refused").empty());
    f.h.app.state().active_dictation.set(nullptr);
  }
  {
    SCOPED_TRACE("the file cannot be written: the main window says why");
    TrayFixture f("de");
    const fs::path path = *settings_path(f.h.app.config());
    // The fixture's file has to go first, as a directory cannot be created over an existing file.
    fs::remove(path);
    fs::create_directory(path);  // no file can take its place
    f.choose("language:fr");
    EXPECT_EQ(f.h.app.state().settings.get().language, "de");
    // The file itself is not compared in this case: its path is now a directory.
    EXPECT_EQ(f.checked(), "language:de");
    auto refused = f.h.shell.events_named("request-refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].payload.get<std::string>().empty());
    EXPECT_TRUE(f.h.shell.windows_snapshot()["main"].focused);
  }
}

class TrayLanguageDictation : public testing::DictationFixture {};

TEST_F(TrayLanguageDictation, TheNextDictationAsksForTheLanguageChosenInTheTray) {
  shell.press_tray_item("language:de");
  shell.drain_main();
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("recording"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(invoke("stop_dictation"));
  EXPECT_EQ(wait_until_done().value("phase", ""), "success");
  auto record = dictations.last();
  ASSERT_TRUE(record);
  // Looks at the body of the request that created the dictation, so the choice is followed beyond
  // the app's settings.
  EXPECT_EQ(record->create_body["language"], "de");
}

}  // namespace
}  // namespace talvira
