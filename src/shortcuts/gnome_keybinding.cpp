/*
 * Stores the dictation shortcut as one custom keybinding in GNOME's GSettings, and translates and
 * compares key combinations in GNOME's accelerator syntax. An entry lives in two places: its own
 * keys under a fixed path, and that path in the media-keys list, so adding and removing must
 * handle both. Nothing is cached here: each call opens the settings again and reads the list as it
 * stands. Functions that open settings first check that both schemas are installed, because
 * GSettings aborts the process on a missing schema.
 */
#include "shortcuts/gnome_keybinding.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/glib_ref.h"
#include "spine/shortcut.h"

namespace talvira {
namespace {

using SettingsPtr = GObjectRef<GSettings>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// GDK key names for the keys a shortcut string names.
std::string gdk_key_name(const std::string& key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Space", "space"},    {"ArrowUp", "Up"},       {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"Enter", "Return"},
      {"Tab", "Tab"},        {"Escape", "Escape"},    {"Backspace", "BackSpace"},
      {"Delete", "Delete"},  {"Insert", "Insert"},    {"Home", "Home"},
      {"End", "End"},        {"PageUp", "Page_Up"},   {"PageDown", "Page_Down"},
      {"Minus", "minus"},    {"Equal", "equal"},      {"Comma", "comma"},
      {"Period", "period"},
  };
  // The match is case-sensitive; a name that is not in the table falls through to the two rules
  // below.
  for (const auto& [ours, gdk] : kNames)
    if (key == ours) return std::string(gdk);
  if (key.size() == 1) return lower(key);  // letters are bound by their lower-case keysym
  return key;                              // F1 … F24
}

// A combination in comparable form. The modifiers are a bit set, so the order in which they were
// written does not affect equality.
struct Accelerator {
  unsigned modifiers = 0;
  std::string key;  // lower case
  bool operator==(const Accelerator&) const = default;
};

// Strips leading <...> groups into modifier bits and takes the rest as the key.
// "<Primary><Alt>Space" gives kControl | kAlt and "space". An unclosed group, an unknown modifier
// or a missing key gives nothing rather than a partial combination.
std::optional<Accelerator> read_accelerator(std::string_view text) {
  Accelerator out;
  while (!text.empty() && text.front() == '<') {
    const auto close = text.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    // For "<Alt>x" the closing bracket is at 4, so this takes three characters from index 1:
    // "Alt".
    const std::string name = lower(text.substr(1, close - 1));
    if (name == "control" || name == "ctrl" || name == "primary" || name == "ctl") out.modifiers |= kControl;
    else if (name == "alt" || name == "mod1") out.modifiers |= kAlt;
    else if (name == "shift" || name == "shft") out.modifiers |= kShift;
    else if (name == "super" || name == "mod4" || name == "meta") out.modifiers |= kSuper;
    else return std::nullopt;
    text.remove_prefix(close + 1);
  }
  // An entry with no binding set ends here, so it cannot count as a conflict.
  if (text.empty()) return std::nullopt;
  out.key = lower(text);
  return out;
}

SettingsPtr custom_entry(const char* path) {
  return SettingsPtr(g_settings_new_with_path(kGnomeCustomKeybindingSchema, path));
}

// Copies the paths into strings, so the array GSettings allocated can be freed before returning.
std::vector<std::string> entry_paths(GSettings* media_keys) {
  std::vector<std::string> paths;
  gchar** list = g_settings_get_strv(media_keys, "custom-keybindings");
  for (gchar** p = list; p && *p; ++p) paths.emplace_back(*p);
  g_strfreev(list);
  return paths;
}

// TRUE makes the lookup search parent schema sources too, not just the first directory. The lookup
// returns a reference, which is released once the comparison is done.
bool schema_installed(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  return GOwned<GSettingsSchema, g_settings_schema_unref>(source ? g_settings_schema_source_lookup(source, id, TRUE)
                                                                 : nullptr) != nullptr;
}

// Only paths GSettings accepts for a relocatable schema are opened (it aborts on others):
// beginning and ending with a slash, never two in a row.
bool valid_entry_path(const std::string& path) {
  // The size check rejects "/" alone, whose single slash would pass as both first and last.
  return path.size() > 1 && path.front() == '/' && path.back() == '/' && path.find("//") == std::string::npos;
}

std::string string_key(GSettings* settings, const char* key) {
  const GCharsRef<> value(g_settings_get_string(settings, key));
  return value ? value.get() : "";
}

// True means the key holds the value afterwards, whether or not a write was needed. GSettings
// returns false when the key is not writable.
bool set_string_key(GSettings* settings, const char* key, const std::string& value) {
  if (string_key(settings, key) == value) return true;
  return g_settings_set_string(settings, key, value.c_str());
}

}  // namespace

// Modifiers are emitted in a fixed order, whatever order the shortcut had: key "K" with Shift and
// Control gives "<Control><Shift>k".
std::optional<std::string> gnome_accelerator(std::string_view shortcut) {
  auto parsed = parse_shortcut(shortcut);
  if (!parsed) return std::nullopt;
  std::string out;
  if (parsed->modifiers & kSuper) out += "<Super>";
  if (parsed->modifiers & kControl) out += "<Control>";
  if (parsed->modifiers & kAlt) out += "<Alt>";
  if (parsed->modifiers & kShift) out += "<Shift>";
  out += gdk_key_name(parsed->key);
  return out;
}

// Text that cannot be read equals nothing, not even itself, so two empty bindings do not match.
bool same_gnome_accelerator(std::string_view a, std::string_view b) {
  auto first = read_accelerator(a);
  auto second = read_accelerator(b);
  return first && second && *first == *second;
}

bool is_gnome_session() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  // A colon-separated list, e.g. "ubuntu:GNOME".
  std::string_view list(desktops);
  while (!list.empty()) {
    const auto colon = list.find(':');
    if (lower(list.substr(0, colon)) == "gnome") return true;
    // The last name has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

bool gnome_keybindings_available() {
  return schema_installed(kGnomeMediaKeysSchema) && schema_installed(kGnomeCustomKeybindingSchema);
}

bool gnome_keybinding_present() {
  if (!gnome_keybindings_available()) return false;
  SettingsPtr media_keys(g_settings_new(kGnomeMediaKeysSchema));
  auto paths = entry_paths(media_keys.get());
  return std::find(paths.begin(), paths.end(), kGnomeKeybindingPath) != paths.end();
}

Status write_gnome_keybinding(const std::string& command, const std::string& accelerator) {
  if (!gnome_keybindings_available()) return fail(std::string(kGnomeKeybindingFailed));
  // The entry is complete before its path is listed, so GNOME never grabs half an entry.
  SettingsPtr entry = custom_entry(kGnomeKeybindingPath);
  // The first failed write skips the remaining ones and returns before the list is touched.
  if (!set_string_key(entry.get(), "name", kGnomeKeybindingName) || !set_string_key(entry.get(), "command", command) ||
      !set_string_key(entry.get(), "binding", accelerator))
    return fail(std::string(kGnomeKeybindingFailed));

  SettingsPtr media_keys(g_settings_new(kGnomeMediaKeysSchema));
  auto paths = entry_paths(media_keys.get());
  if (std::find(paths.begin(), paths.end(), kGnomeKeybindingPath) == paths.end()) {
    std::vector<const char*> list;
    // Two extra slots: our path and the terminating null. With three paths listed, five pointers
    // are passed. They borrow from the strings in paths, which must stay unchanged until the list
    // is set.
    list.reserve(paths.size() + 2);
    for (const auto& p : paths) list.push_back(p.c_str());
    list.push_back(kGnomeKeybindingPath);
    list.push_back(nullptr);
    if (!g_settings_set_strv(media_keys.get(), "custom-keybindings", list.data()))
      return fail(std::string(kGnomeKeybindingFailed));
  }
  // Written through to the settings store before the user is told it is done.
  g_settings_sync();
  return {};
}

Status remove_gnome_keybinding() {
  if (!gnome_keybindings_available()) return fail(std::string(kGnomeKeybindingRemoveFailed));
  SettingsPtr media_keys(g_settings_new(kGnomeMediaKeysSchema));
  auto paths = entry_paths(media_keys.get());
  // Unlisted first, so GNOME never runs an entry whose keys are being cleared.
  if (std::find(paths.begin(), paths.end(), kGnomeKeybindingPath) != paths.end()) {
    std::vector<const char*> list;
    list.reserve(paths.size() + 1);
    for (const auto& p : paths)
      if (p != kGnomeKeybindingPath) list.push_back(p.c_str());
    list.push_back(nullptr);
    if (!g_settings_set_strv(media_keys.get(), "custom-keybindings", list.data()))
      return fail(std::string(kGnomeKeybindingRemoveFailed));
  }
  // Runs even when the path was not listed, which clears values left by an entry that was written
  // but never listed. A reset drops the stored value, so the key reads as its schema default
  // again.
  SettingsPtr entry = custom_entry(kGnomeKeybindingPath);
  for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry.get(), key);
  g_settings_sync();
  return {};
}

std::optional<std::string> conflicting_gnome_keybinding(const std::string& accelerator) {
  if (!gnome_keybindings_available()) return std::nullopt;
  SettingsPtr media_keys(g_settings_new(kGnomeMediaKeysSchema));
  for (const std::string& path : entry_paths(media_keys.get())) {
    // Our own entry would otherwise be reported as conflicting with itself when the same shortcut
    // is saved again.
    if (path == kGnomeKeybindingPath || !valid_entry_path(path)) continue;
    SettingsPtr entry = custom_entry(path.c_str());
    if (!same_gnome_accelerator(string_key(entry.get(), "binding"), accelerator)) continue;
    std::string name = string_key(entry.get(), "name");
    // The first match in list order is returned; an unnamed entry is identified by its path, so a
    // conflict is never reported as an empty string.
    return name.empty() ? path : name;
  }
  return std::nullopt;
}

}  // namespace talvira
