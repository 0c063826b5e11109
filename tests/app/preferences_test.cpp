/*
 * Follows the user's settings between the preferences file, the record in memory and the desktop's
 * login startup entry. Loading is all or nothing: one bad key gives the defaults, and the file is
 * left as it was. Writing must leave either the new file or the old one whole. The save_settings
 * tests go through the same command as the page and check that a failed save puts back the
 * shortcut, login startup and memory along with the file. Each test works in a harness with its
 * own configuration folder.
 */
#include "app/preferences.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app/login_startup.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;
using testing::Harness;

// Reads raw bytes, so comparisons are exact. A missing file gives an empty string, so tests that
// care about absence check for existence separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, because a new configuration folder does not hold the app's own
// folder yet. The stream closes on return, so the bytes are in the file when the caller goes on.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path prefs_in(const Harness& h) { return h.config_home / "com.talvira.desktop" / "preferences.json"; }

// "toggle" differs from the default "hold", so a test can tell a file that was taken from one that
// was refused.
Settings with_mode(const char* mode) {
  Settings s;
  s.mode = mode;
  return s;
}

TEST(LoadSettings, TakesTheFileOnlyWhenAllOfItIsValidAndNeverRewritesIt) {
  // Values away from the defaults, with non-ASCII text and an empty replacement target, so a key
  // lost or mixed up on the way through the file shows.
  Settings custom;
  custom.shortcut = "Alt+F9";
  custom.mode = "toggle";
  custom.output = "manual";
  custom.language = "yue";
  custom.sounds = false;
  custom.autostart = true;
  custom.microphone = "USB „Studio“ mic";
  custom.ui_language = "de";
  custom.wayland_shortcut_enabled = true;
  custom.service = "local";
  custom.local_engine = "server";
  custom.server_url = "http://localhost:8080/v1/audio/transcriptions";
  custom.server_model = "large-v3";
  custom.vocabulary = {"Talvira", "Grüße aus Köln"};
  custom.replacements = {{"tal vira", "Talvira"}, {"um", ""}};
  // A file written before the service could be chosen: its nine keys load unchanged, and
  // the app keeps talking to the hosted service.
  Settings earlier = custom;
  earlier.service = "talvira";
  earlier.local_engine = "builtin";
  earlier.server_url = "";
  earlier.server_model = "whisper-1";
  earlier.vocabulary = {};
  earlier.replacements = {};
  const std::string earlier_file =
      "{\n  \"shortcut\": \"Alt+F9\",\n  \"mode\": \"toggle\",\n  \"output\": \"manual\",\n"
      "  \"language\": \"yue\",\n  \"sounds\": false,\n  \"autostart\": true,\n"
      "  \"microphone\": \"USB „Studio“ mic\",\n  \"ui_language\": \"de\",\n  \"wayland_shortcut_enabled\": true\n}";
  // Setting only the service is enough for local use; the engine and the rest keep their defaults.
  Settings local = with_mode("toggle");
  local.service = "local";

  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no file at all
    Settings expected;
  };
  // Nearly all refused rows hold a valid "mode": "toggle" beside the one fault. A loader that kept
  // the good keys and skipped the bad one would return toggle and fail the comparison with the
  // defaults. The oversized row is a valid object followed by 2 MiB of spaces; white space is
  // accepted in another row, so its size alone must be the reason for refusal.
  const Case cases[] = {
      {"no file", std::nullopt, Settings{}},
      {"empty object", "{}", Settings{}},
      {"one key", R"({"mode": "toggle"})", with_mode("toggle")},
      {"white space around", " \n\t{\"mode\": \"toggle\"}\r\n ", with_mode("toggle")},
      {"every key", serialize_settings(custom), custom},
      {"file of the earlier version", earlier_file, earlier},
      {"this computer", R"({"mode": "toggle", "service": "local"})", local},
      {"unknown service", R"({"mode": "toggle", "service": "whisper"})", Settings{}},
      {"service in capitals", R"({"mode": "toggle", "service": "Local"})", Settings{}},
      {"service as a flag", R"({"mode": "toggle", "service": true})", Settings{}},
      {"a rule with an empty from", R"({"mode": "toggle", "replacements": [{"from": "", "to": "x"}]})", Settings{}},
      {"vocabulary as text", R"({"mode": "toggle", "vocabulary": "Talvira"})", Settings{}},
      {"extra key", R"({"mode": "toggle", "theme": "dark"})", Settings{}},
      {"sounds as text", R"({"mode": "toggle", "sounds": "yes"})", Settings{}},
      {"null value", R"({"mode": "toggle", "microphone": null})", Settings{}},
      {"unknown mode", R"({"mode": "press"})", Settings{}},
      {"language in capitals", R"({"mode": "toggle", "language": "EN"})", Settings{}},
      {"key twice", R"({"mode": "toggle", "mode": "toggle"})", Settings{}},
      {"content after the object", R"({"mode": "toggle"} x)", Settings{}},
      {"two objects", R"({"mode": "toggle"}{})", Settings{}},
      {"not an object", R"(["mode", "toggle"])", Settings{}},
      {"truncated", R"({"mode": "tog)", Settings{}},
      {"empty file", "", Settings{}},
      {"not UTF-8", "{\"microphone\": \"\xff\xfe\"}", Settings{}},
      {"oversized", "{\"mode\": \"toggle\"}" + std::string(2 << 20, ' '), Settings{}},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.file) write_file(prefs_in(h), *c.file);
    auto loaded = load_settings(h.app.config());
    // A bad file is not an error to the caller: loading still succeeds, with the defaults.
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_EQ(*loaded, c.expected) << c.what;
    if (c.file) {
      // A refused file stays byte for byte, so a user's typing mistake does not cost them their
      // settings.
      EXPECT_EQ(read_file(prefs_in(h)), *c.file) << c.what << ": the file was changed";
    } else {
      EXPECT_FALSE(fs::exists(prefs_in(h))) << c.what << ": a file was created";
    }
  }

  // A folder where the file should be cannot be read: defaults as well.
  Harness h;
  // Makes a folder with the preferences file's own name.
  fs::create_directories(prefs_in(h));
  EXPECT_EQ(load_settings(h.app.config()).value(), Settings{});
}

TEST(LoadSettings, FailsOnlyWithoutAConfigurationFolder) {
  AppConfig config;
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copies the values before the variables are removed, since the pointers from getenv need not
  // stay valid after that.
  std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  auto loaded = load_settings(config);
  // Restored before the first assertion, because ASSERT leaves the test at once and later tests
  // would run without HOME.
  if (saved_xdg) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  if (saved_home) setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Could not find the settings folder.");
}

TEST(WriteSettings, WritesExactlyItsKeysInOrderWithoutAFinalLineBreak) {
  Harness h;
  Settings s;
  s.shortcut = "Control+Shift+K";
  s.output = "both";
  s.language = "de";
  s.autostart = true;
  // Quotation marks, the backslash and the tab must come out escaped, while the German quotation
  // marks stay as UTF-8.
  s.microphone = "Mikrofon „Studio“ \"A\"\\B\t";
  s.ui_language = "de";
  s.service = "local";
  s.vocabulary = {"Grüße"};
  s.replacements = {{"um", ""}};
  ASSERT_TRUE(write_settings(s, prefs_in(h)));
  // Pins the key order, the two-space indent and the missing final line break, with defaults
  // written out too. A new setting has to be added here at its place in the order.
  EXPECT_EQ(read_file(prefs_in(h)),
            "{\n"
            "  \"shortcut\": \"Control+Shift+K\",\n"
            "  \"mode\": \"hold\",\n"
            "  \"output\": \"both\",\n"
            "  \"language\": \"de\",\n"
            "  \"sounds\": true,\n"
            "  \"autostart\": true,\n"
            "  \"microphone\": \"Mikrofon „Studio“ \\\"A\\\"\\\\B\\t\",\n"
            "  \"ui_language\": \"de\",\n"
            "  \"wayland_shortcut_enabled\": false,\n"
            "  \"service\": \"local\",\n"
            "  \"local_engine\": \"builtin\",\n"
            "  \"local_model\": \"openai/whisper-base\",\n"
            "  \"model_idle_minutes\": 10,\n"
            "  \"server_url\": \"\",\n"
            "  \"server_model\": \"whisper-1\",\n"
            "  \"vocabulary\": [\n"
            "    \"Grüße\"\n"
            "  ],\n"
            "  \"replacements\": [\n"
            "    {\n"
            "      \"from\": \"um\",\n"
            "      \"to\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"stop_after_silence_seconds\": 0,\n"
            "  \"history\": false,\n"
            "  \"history_days\": 30,\n"
            "  \"pause_media\": true,\n"
            "  \"tidy\": false,\n"
            "  \"tidy_url\": \"\",\n"
            "  \"tidy_model\": \"\",\n"
            "  \"tidy_instruction\": \"\",\n"
            "  \"tidy_timeout_seconds\": 3\n"
            "}");
  // The temporary file is preferences.tmp, next to preferences.json; after a successful write it
  // must be gone.
  EXPECT_FALSE(fs::exists(prefs_in(h).replace_extension("tmp")));
  // What is written reads back as the same record.
  EXPECT_EQ(load_settings(h.app.config()).value(), s);
}

TEST(WriteSettings, AFailedWriteLeavesTheOldFileWhole) {
  const std::string old_bytes = serialize_settings(with_mode("toggle"));
  Settings next;
  // Makes the new record longer than the 100-byte limit of the disk-full case, whatever the other
  // keys take up.
  next.microphone = std::string(400, 'n');

  struct Case {
    const char* what;
    // May be empty: those cases are set up in the loop, where the record or the target path itself
    // has to change.
    std::function<void(const fs::path& file)> arrange;
    std::string sentence;
  };
  const Case cases[] = {
      {"invalid record", {}, "Choose a supported language code."},
      {"temporary name taken by a folder",
       [](const fs::path& file) { fs::create_directories(fs::path(file).replace_extension("tmp") / "x"); },
       "Could not save settings."},
      {"file name taken by a folder", {}, "Could not save settings."},
      {"parent is a file", {}, "Could not create the settings folder."},
      {"disk full",
       [](const fs::path&) {
         // The file-size limit makes write() fail part-way, as a full disk does.
         std::signal(SIGXFSZ, SIG_IGN);
         // Lowers only the soft limit. The hard limit stays unlimited, so the process may raise it
         // again after the write. The signal is ignored because by default going over the limit
         // would end the test process instead of failing the write.
         rlimit limit{100, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       "Could not save settings."},
  };
  for (const Case& c : cases) {
    Harness h;
    fs::path file = prefs_in(h);
    Settings record = next;
    // Validation comes before the disk: the capitals are refused with the language sentence and
    // the old file is not touched.
    if (std::string_view(c.what) == "invalid record") record.language = "EN";
    if (std::string_view(c.what) == "file name taken by a folder") {
      // A file cannot take the place of a folder, so the write fails at its target name even
      // though the folder around it is writable.
      fs::create_directories(file / "occupied");
    } else if (std::string_view(c.what) == "parent is a file") {
      write_file(h.config_home / "blocker", "x");
      // The parent is an ordinary file, so no folder can be made there and the error names the
      // folder, not the settings.
      file = h.config_home / "blocker" / "preferences.json";
    } else {
      // The old file has to be complete before arrange runs, since the file-size limit would cut
      // this write short as well.
      write_file(file, old_bytes);
    }
    if (c.arrange) c.arrange(file);
    auto written = write_settings(record, file);
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    // Lifted before any assertion can leave the loop, or the limit would stay for the rest of the
    // process and break later writes.
    setrlimit(RLIMIT_FSIZE, &unlimited);

    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), c.sentence) << c.what;
    // Skipped where there is no old file to compare: in one case the name is a folder, in another
    // the file was never created.
    if (fs::is_regular_file(prefs_in(h))) {
      EXPECT_EQ(read_file(prefs_in(h)), old_bytes) << c.what;
    }
    if (std::string_view(c.what) == "disk full") {
      EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("tmp"))) << "a half-written file was left behind";
    }
  }
}

class SaveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.setup()); }

  // Goes through the command with the record under "settings", so parsing, validation and undoing
  // are all covered as the page would meet them.
  Result<json> save(const Settings& s) { return h.invoke("save_settings", json{{"settings", settings_to_json(s)}}); }
  // A copy of the record in memory. Tests change the copy and send it back, so the app's own
  // record moves only when a save succeeds.
  Settings stored() { return h.app.state().settings.get(); }

  Harness h;
};

TEST_F(SaveSettingsTest, StoresWritesAndAnnouncesTheNewRecord) {
  // Starts from "granted" so that the reset shows: another microphone was chosen, and what was
  // known about the old one no longer holds.
  h.app.state().microphone_status.set("granted");
  Settings next = stored();
  next.mode = "toggle";
  next.microphone = "USB mic";
  next.autostart = true;

  auto answer = save(next);
  ASSERT_TRUE(answer) << answer.error();
  // The answer is the stored record itself, so the page can show what was really saved.
  EXPECT_EQ(*answer, settings_to_json(next));
  EXPECT_EQ(stored(), next);
  EXPECT_EQ(read_file(prefs_in(h)), serialize_settings(next));
  EXPECT_FALSE(fs::exists(prefs_in(h).replace_extension("tmp")));
  EXPECT_TRUE(h.shell.login_startup());
  EXPECT_EQ(h.app.state().microphone_status.get(), "unknown");

  auto settings_events = h.shell.events_named("settings-state");
  ASSERT_EQ(settings_events.size(), 1u);
  EXPECT_EQ(settings_events[0].payload, settings_to_json(next));
  auto permission_events = h.shell.events_named("permission-state");
  ASSERT_FALSE(permission_events.empty());
  // Only the last permission event counts here, so earlier ones do not disturb the test.
  EXPECT_EQ(permission_events.back().payload["microphone"], "unknown");
}

TEST_F(SaveSettingsTest, RegistersTheShortcutAgainOnlyWhenItChanged) {
  AppState& s = h.app.state();
  Settings next = stored();
  next.sounds = false;
  // The generation goes up with each registration, so comparing it shows whether the desktop was
  // asked again.
  auto before = s.shortcut_generation.load();
  ASSERT_TRUE(save(next));
  EXPECT_EQ(s.shortcut_generation.load(), before) << "the same shortcut was registered again";

  next.shortcut = "Alt+Shift+D";
  ASSERT_TRUE(save(next));
  // Exactly one more: the first save, which only changed the sounds, added nothing.
  EXPECT_EQ(s.shortcut_generation.load(), before + 1);
}

TEST_F(SaveSettingsTest, ThePageCannotWithdrawTheDesktopsShortcutApproval) {
  // Sets the approval in memory directly, because a save from the page is not able to change it.
  h.app.state().settings.with([](Settings& s) { s.wayland_shortcut_enabled = true; });
  Settings next = stored();
  next.wayland_shortcut_enabled = false;
  next.language = "de";
  auto answer = save(next);
  ASSERT_TRUE(answer) << answer.error();
  // The save succeeds with the other change but keeps the approval. The answer, the record in
  // memory and the file must agree on that.
  EXPECT_EQ((*answer)["wayland_shortcut_enabled"], true);
  EXPECT_TRUE(stored().wayland_shortcut_enabled);
  EXPECT_TRUE(load_settings(h.app.config())->wayland_shortcut_enabled);
}

TEST_F(SaveSettingsTest, RefusesWithoutChangingAnything) {
  const Settings old = stored();
  Settings bad = old;
  bad.language = "en-US";
  auto answer = save(bad);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Choose a supported language code.");

  // With a dictation active, even a valid record is refused, since the running dictation depends
  // on the current settings.
  h.app.state().active_dictation.set(std::make_shared<ActiveDictation>());
  Settings next = old;
  next.mode = "toggle";
  answer = save(next);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Finish your dictation before changing settings.");

  EXPECT_EQ(stored(), old);
  // Setup writes no file by itself, so a file here could only come from one of the refused saves.
  EXPECT_FALSE(fs::exists(prefs_in(h)));
  EXPECT_TRUE(h.shell.events_named("settings-state").empty());
}

// Every step taken before the failure is put back: the record in memory, the shortcut
// (registered again with the old one), login startup and the file on disk.
TEST_F(SaveSettingsTest, AFailedSaveUndoesEveryStep) {
  AppState& s = h.app.state();
  Settings first = stored();
  first.mode = "toggle";
  // A good save first, so there is a file with known bytes for the failed save to leave alone.
  ASSERT_TRUE(save(first));
  const std::string old_bytes = read_file(prefs_in(h));
  // Drops the events of the first save; the check for no settings-state event at the end then
  // speaks about the failed one only.
  h.shell.clear_events();

  Settings next = first;
  // The changes touch each outside step: the shortcut is registered, login startup is switched and
  // the microphone status is reset, and each must go back.
  next.shortcut = "Alt+Shift+D";
  next.autostart = true;
  next.microphone = "USB mic";

  // A folder that cannot be written to. Root ignores permission bits, so the temporary
  // name is also taken by a folder, which no one can open as a file.
  const fs::path folder = prefs_in(h).parent_path();
  fs::create_directories(folder / "preferences.tmp" / "x");
  chmod(folder.c_str(), 0555);
  // Taken after the first save, so the difference counts the failed save alone.
  const auto generation = s.shortcut_generation.load();
  s.microphone_status.set("granted");
  auto answer = save(next);
  // Made writable again before the assertions, so a failing check does not leave behind a folder
  // that cannot be emptied.
  chmod(folder.c_str(), 0755);

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not save settings.");
  EXPECT_EQ(stored(), first);
  EXPECT_EQ(read_file(prefs_in(h)), old_bytes);
  EXPECT_FALSE(h.shell.login_startup()) << "login startup was left switched on";
  // Two registrations: one for Alt+Shift+D, then one for the old shortcut when the save is undone.
  // A difference of 1 would mean the new shortcut stayed active.
  EXPECT_EQ(s.shortcut_generation.load(), generation + 2) << "the old shortcut was not registered again";
  EXPECT_EQ(s.microphone_status.get(), "granted");
  EXPECT_TRUE(h.shell.events_named("settings-state").empty());
}

TEST_F(SaveSettingsTest, ALoginStartupFailureUndoesTheShortcutAndKeepsTheFile) {
  AppState& s = h.app.state();
  const Settings old = stored();
  Settings next = old;
  next.shortcut = "Alt+Shift+D";
  next.autostart = true;
  // Login startup fails after the shortcut was registered and before the file is written, so only
  // the shortcut has something to undo.
  h.shell.fail_operation("login_startup");
  const auto generation = s.shortcut_generation.load();

  auto answer = save(next);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not change login startup. Check your system permissions.");
  EXPECT_EQ(stored(), old);
  EXPECT_EQ(s.shortcut_generation.load(), generation + 2);
  // No file existed before, and the failure must not create one.
  EXPECT_FALSE(fs::exists(prefs_in(h)));
}

TEST(LoginStartup, TheEntryStartsTheProgramWithAutostartAndIsRemovedWhenSwitchedOff) {
  Harness h;
  // The space in the folder name matters: without quotation marks the Exec line would be split
  // into two words there.
  const fs::path program = "/opt/Talvira Desktop/talvira-desktop";
  // With no entry present the answer is a plain "off", not an error.
  EXPECT_FALSE(login_startup_enabled(h.config_home).value());
  ASSERT_TRUE(set_login_startup(h.config_home, true, program));
  EXPECT_TRUE(login_startup_enabled(h.config_home).value());
  const std::string entry = read_file(login_startup_entry(h.config_home));
  // The line breaks on both sides make this match the whole Exec line, so nothing may stand before
  // the program or after --autostart.
  EXPECT_NE(entry.find("\nExec=\"/opt/Talvira Desktop/talvira-desktop\" --autostart\n"), std::string::npos) << entry;

  ASSERT_TRUE(set_login_startup(h.config_home, false, program));
  EXPECT_FALSE(fs::exists(login_startup_entry(h.config_home)));
  EXPECT_FALSE(login_startup_enabled(h.config_home).value());

  // An entry the user switched off in the desktop's settings counts as off.
  write_file(login_startup_entry(h.config_home), "[Desktop Entry]\nExec=x --autostart\nHidden=true\n");
  // The file exists and still has its Exec line, so checking for the file alone would wrongly
  // report login startup as on.
  EXPECT_FALSE(login_startup_enabled(h.config_home).value());
}

TEST(Startup, TheRealLoginStartupStateOverrulesTheStoredPreference) {
  for (bool entry : {false, true}) {
    Harness h;
    Settings stored;
    // The stored value is the opposite of the real state in both rounds, so agreement can only
    // come from reading the desktop.
    stored.autostart = !entry;
    stored.mode = "toggle";
    write_file(prefs_in(h), serialize_settings(stored));
    // Has to be set before setup, which is where the real state is taken over.
    h.shell.set_login_startup_state(entry);
    ASSERT_TRUE(h.setup());
    EXPECT_EQ(h.app.state().settings.get().autostart, entry);
    // Only autostart is overruled; the rest of the file still counts.
    EXPECT_EQ(h.app.state().settings.get().mode, "toggle");
    EXPECT_EQ(read_file(prefs_in(h)), serialize_settings(stored)) << "start-up rewrote the file";
  }
}

}  // namespace
}  // namespace talvira
