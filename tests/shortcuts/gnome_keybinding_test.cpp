// GNOME's custom shortcuts, written through a real GSettings: the desktop's own schemas
// compiled into a folder of the test's, with the in-memory backend, so the user's
// settings are never read or touched.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shortcuts/gnome_keybinding.h"
#include "shortcuts/shortcut_state.h"
#include "spine/settings.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;

// Set up before any test of this program asks GSettings anything: GLib reads the schema
// folder and the backend once.
class GnomeSettingsEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test. The variables are set last, once the folder they
  // point to holds compiled schemas.
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp puts the real name in place
    // of the X characters.
    char pattern[] = "/tmp/talvira-gsettings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Stored at once, so TearDown can remove the folder even when compiling the schemas fails.
    folder_ = pattern;
    const fs::path system = "/usr/share/glib-2.0/schemas";
    for (const char* file :
         {"org.gnome.settings-daemon.plugins.media-keys.gschema.xml", "org.gnome.settings-daemon.enums.xml",
          "org.gnome.desktop.peripherals.gschema.xml", "org.gnome.desktop.enums.xml"})
      fs::copy_file(system / file, folder_ / file);  // packages gnome-settings-daemon-common, gsettings-desktop-schemas
    const std::string compile = "glib-compile-schemas " + folder_.string();
    // The shell also returns a non-zero status when the tool is not installed, so that case stops
    // here too.
    ASSERT_EQ(std::system(compile.c_str()), 0);
    setenv("GSETTINGS_SCHEMA_DIR", folder_.c_str(), 1);
    // The memory backend keeps values inside this process and shares them between GSettings
    // objects, which is why the helpers below can open a new object for each call.
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override { fs::remove_all(folder_); }

 private:
  fs::path folder_;
};

// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new GnomeSettingsEnvironment);

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
// This schema has no path of its own, as there is one set of keys per entry. It has to be opened
// with g_settings_new_with_path, unlike the list schema.
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// The array from GLib ends with a null pointer and belongs to the caller. An empty list is just
// that null, so the loop adds nothing.
std::vector<std::string> listed() {
  GSettings* s = g_settings_new(kListSchema);
  gchar** list = g_settings_get_strv(s, "custom-keybindings");
  std::vector<std::string> out;
  for (gchar** p = list; *p; ++p) out.emplace_back(*p);
  g_strfreev(list);
  g_object_unref(s);
  return out;
}

// The pointers borrow from paths, which outlives the call. With no paths the array holds only the
// closing null, which stores an empty list.
void set_list(const std::vector<std::string>& paths) {
  std::vector<const char*> raw;
  for (const auto& p : paths) raw.push_back(p.c_str());
  raw.push_back(nullptr);
  GSettings* s = g_settings_new(kListSchema);
  g_settings_set_strv(s, "custom-keybindings", raw.data());
  g_object_unref(s);
}

std::string entry_key(const char* path, const char* key) {
  GSettings* s = g_settings_new_with_path(kEntrySchema, path);
  gchar* value = g_settings_get_string(s, key);
  // Copied before the GLib string is freed. A key that was never written reads as the default from
  // the schema.
  std::string out = value;
  g_free(value);
  g_object_unref(s);
  return out;
}

// Writes the values only; the entry counts as listed once set_list names its path.
void write_entry(const char* path, const char* name, const char* command, const char* binding) {
  GSettings* s = g_settings_new_with_path(kEntrySchema, path);
  g_settings_set_string(s, "name", name);
  g_settings_set_string(s, "command", command);
  g_settings_set_string(s, "binding", binding);
  g_object_unref(s);
}

// Clearing the list does not clear the entries' own keys, which stay in the memory backend between
// tests. A test has to write the values it relies on.
class GnomeKeybinding : public ::testing::Test {
 protected:
  // Every test starts from an empty list, with the user's own entry of another app there
  // when it puts one.
  void SetUp() override { set_list({}); }
};

// GSettings wants a path that begins and ends with a slash.
constexpr const char* kOther = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

TEST(GnomeAccelerator, FromTheShortcutString) {
  struct Case {
    const char* shortcut;
    std::optional<std::string> accelerator;
  };
  // Modifiers go into angle brackets, with Command and Super both giving <Super>. A letter is
  // lowered, so "Alt+Shift+K" ends in k, and keys such as ArrowUp take their GNOME name, Up. Case
  // and spaces around the plus do not matter; a missing or unknown key gives no accelerator.
  const Case cases[] = {
      {"Control+Alt+Space", "<Control><Alt>space"},
      {"control + alt + space", "<Control><Alt>space"},
      {"Command+Control+Alt+Shift+F12", "<Super><Control><Alt><Shift>F12"},
      {"Alt+Shift+K", "<Alt><Shift>k"},
      {"Control+7", "<Control>7"},
      {"Super+ArrowUp", "<Super>Up"},
      {"Control+PageDown", "<Control>Page_Down"},
      {"Control+Enter", "<Control>Return"},
      {"Control+Alt+", std::nullopt},
      {"Control+Banana", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gnome_accelerator(c.shortcut), c.accelerator) << c.shortcut;
}

// Order and case are ignored, <Primary> and <Ctrl> count as <Control>, and <Mod1> as <Alt>. Empty
// or unfinished text equals nothing, not even itself, so two entries without a binding do not
// clash.
TEST(GnomeAccelerator, SameCombinationWhateverTheSpelling) {
  EXPECT_TRUE(same_gnome_accelerator("<Control><Alt>space", "<Alt><Primary>Space"));
  EXPECT_TRUE(same_gnome_accelerator("<Ctrl><Mod1>space", "<Control><Alt>space"));
  EXPECT_FALSE(same_gnome_accelerator("<Control><Alt>space", "<Control><Alt><Shift>space"));
  EXPECT_FALSE(same_gnome_accelerator("<Control><Alt>space", "<Control><Alt>k"));
  EXPECT_FALSE(same_gnome_accelerator("", ""));
  EXPECT_FALSE(same_gnome_accelerator("<Control", "<Control"));
}

TEST(GnomeSession, ReadFromTheDesktopList) {
  struct Case {
    const char* value;
    bool gnome;
  };
  // The value is a list split at colons, and a whole name has to match, in any case.
  // "GNOME-Flashback:Unity" contains the word but has no such name.
  const Case cases[] = {{"GNOME", true}, {"ubuntu:GNOME", true},           {"gnome", true},
                        {"KDE", false},  {"GNOME-Flashback:Unity", false}, {"", false},
                        {"sway", false}};
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  // Copied because setenv may invalidate the pointer from getenv. After the loop saved only tells
  // whether the variable existed, so an unset one ends unset and not empty.
  const std::string keep = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("XDG_CURRENT_DESKTOP", c.value, 1);
    EXPECT_EQ(is_gnome_session(), c.gnome) << c.value;
  }
  if (saved) setenv("XDG_CURRENT_DESKTOP", keep.c_str(), 1);
  else unsetenv("XDG_CURRENT_DESKTOP");
}

TEST_F(GnomeKeybinding, WritesOneEntryOnceAndLeavesOthersAsFound) {
  write_entry(kOther, "Terminal", "foot", "<Super>Return");
  set_list({kOther});
  ASSERT_TRUE(gnome_keybindings_available());
  EXPECT_FALSE(gnome_keybinding_present());

  // The second round finds our path already listed and must not append it again; the other entry
  // keeps its place in front.
  for (int round = 0; round < 2; ++round) {  // idempotent
    ASSERT_TRUE(write_gnome_keybinding("/opt/talvira/bin/talvira-desktop-remote --press", "<Control><Alt>space"));
    EXPECT_EQ(listed(), (std::vector<std::string>{kOther, kGnomeKeybindingPath})) << "round " << round;
  }
  EXPECT_TRUE(gnome_keybinding_present());
  EXPECT_EQ(entry_key(kGnomeKeybindingPath, "name"), "Dictate with Talvira");
  EXPECT_EQ(entry_key(kGnomeKeybindingPath, "command"), "/opt/talvira/bin/talvira-desktop-remote --press");
  EXPECT_EQ(entry_key(kGnomeKeybindingPath, "binding"), "<Control><Alt>space");
  EXPECT_EQ(entry_key(kOther, "name"), "Terminal");
  EXPECT_EQ(entry_key(kOther, "command"), "foot");
  EXPECT_EQ(entry_key(kOther, "binding"), "<Super>Return");

  // A newly saved shortcut rewrites the binding in place.
  ASSERT_TRUE(write_gnome_keybinding("/opt/talvira/bin/talvira-desktop-remote --press", "<Alt><Shift>k"));
  EXPECT_EQ(entry_key(kGnomeKeybindingPath, "binding"), "<Alt><Shift>k");
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(GnomeKeybinding, AnotherEntryWithTheSameKeysIsNamed) {
  // Spelled differently from the binding written below, so a plain string comparison would miss
  // the clash.
  write_entry(kOther, "Screenshot tool", "flameshot gui", "<Primary><Alt>Space");
  // GSettings cannot open an entry under this name. It stands first in the list, so the search has
  // to get past it to reach the real one.
  const char* broken = "not a path";
  set_list({broken, kOther});
  ASSERT_TRUE(write_gnome_keybinding("talvira-desktop-remote --press", "<Control><Alt>space"));
  // Our own entry holds the same keys by now, yet the name returned is the other entry's.
  EXPECT_EQ(conflicting_gnome_keybinding("<Control><Alt>space"), "Screenshot tool");
  EXPECT_EQ(conflicting_gnome_keybinding("<Control><Alt>k"), std::nullopt) << "our own entry is no conflict";
  EXPECT_EQ(listed(), (std::vector<std::string>{broken, kOther, kGnomeKeybindingPath}))
      << "an odd entry stays as found";
}

// A GNOME session on Wayland without the GlobalShortcuts portal, for as long as it lives.
class GnomeWaylandSession {
 public:
  GnomeWaylandSession() {
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  }
  // Later tests start from X11 with no desktop named.
  ~GnomeWaylandSession() {
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
};

TEST_F(GnomeKeybinding, TheCardsButtonAddsTheShortcutWhichFollowsSavedSettings) {
  // Declared before the harness, so the variables are set when the application starts and stay set
  // until it is gone.
  GnomeWaylandSession gnome;
  write_entry(kOther, "Screenshot tool", "flameshot gui", "<Alt><Shift>k");
  set_list({kOther});
  testing::Harness h;
  ASSERT_TRUE(h.setup());
  // The state may be filled in after setup returns, so it is polled; the default "" covers a state
  // that has no "desktop" key yet.
  ASSERT_TRUE(testing::eventually([&] { return h.app.state().shortcut.get().value("desktop", "") == "gnome"; }));
  json state = h.app.state().shortcut.get();
  EXPECT_EQ(state["available"], false);
  EXPECT_EQ(state["added"], false);
  // Only the end is compared, as the folder depends on where the program was built.
  EXPECT_TRUE(state["command"].get<std::string>().ends_with("/talvira-desktop-remote --press")) << state;

  ASSERT_EQ(h.invoke("add_gnome_shortcut"), json(nullptr));
  state = h.app.state().shortcut.get();
  EXPECT_EQ(state["available"], true) << state;
  EXPECT_EQ(state["added"], true);
  EXPECT_EQ(state["description"], "Control+Alt+Space (GNOME runs this shortcut)");
  EXPECT_EQ(entry_key(kGnomeKeybindingPath, "binding"), "<Control><Alt>space");
  // The command shown to the user and the one stored for GNOME have to be the same text.
  EXPECT_EQ(json(entry_key(kGnomeKeybindingPath, "command")), state["command"]);
  EXPECT_TRUE(h.app.state().settings.get().wayland_shortcut_enabled) << "remembered, so a restart checks it";
  ASSERT_EQ(h.invoke("add_gnome_shortcut"), json(nullptr));
  EXPECT_EQ(listed(), (std::vector<std::string>{kOther, kGnomeKeybindingPath})) << "a second click adds nothing";

  // A newly saved shortcut is rewritten in place; the same keys as another entry are said.
  Settings changed = h.app.state().settings.get();
  // These are the keys the other entry already uses, so one save tests both the rewriting and the
  // warning. The clash does not stop the save.
  changed.shortcut = "Alt+Shift+K";
  auto saved = h.invoke("save_settings", json{{"settings", settings_to_json(changed)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(entry_key(kGnomeKeybindingPath, "binding"), "<Alt><Shift>k");
  EXPECT_EQ(
      h.app.state().shortcut.get()["description"],
      "Alt+Shift+K (GNOME runs this shortcut). Your GNOME shortcut “Screenshot tool” uses the same keys: change one "
      "of them.");
  EXPECT_EQ(entry_key(kOther, "binding"), "<Alt><Shift>k") << "the other entry is left as found";

  // Taken away again: only our entry goes, and the card offers adding it once more.
  ASSERT_EQ(h.invoke("remove_gnome_shortcut"), json(nullptr));
  EXPECT_EQ(listed(), (std::vector<std::string>{kOther}));
  // Removal clears the values of the entry as well as its place in the list, so the command reads
  // as empty again.
  EXPECT_EQ(entry_key(kGnomeKeybindingPath, "command"), "");
  EXPECT_EQ(entry_key(kOther, "command"), "flameshot gui");
  EXPECT_FALSE(h.app.state().settings.get().wayland_shortcut_enabled);
  // The default is true here, so a state without the key does not pass for a removed shortcut.
  ASSERT_TRUE(testing::eventually([&] { return h.app.state().shortcut.get().value("added", true) == false; }));
  ASSERT_EQ(h.invoke("remove_gnome_shortcut"), json(nullptr)) << "nothing left to remove is no failure";
  EXPECT_EQ(listed(), (std::vector<std::string>{kOther}));
}

TEST_F(GnomeKeybinding, OutsideGnomeTheButtonIsRefused) {
  // Set before the harness starts, so the application sees Wayland with a desktop other than
  // GNOME.
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  testing::Harness h;
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.invoke("add_gnome_shortcut").error(), "GNOME Settings cannot run shortcuts on this desktop.");
  // The refusal comes before anything is written to the list.
  EXPECT_TRUE(listed().empty());
  setenv("XDG_SESSION_TYPE", "x11", 1);
  unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace talvira
