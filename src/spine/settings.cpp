#include "spine/settings.h"

#include <algorithm>

#include "shortcuts/shortcut.h"

namespace talvira {

json settings_to_json(const Settings& s) {
  json out = json::object();
  out["shortcut"] = s.shortcut;
  out["mode"] = s.mode;
  out["output"] = s.output;
  out["language"] = s.language;
  out["sounds"] = s.sounds;
  out["autostart"] = s.autostart;
  out["microphone"] = s.microphone;
  out["ui_language"] = s.ui_language;
  out["wayland_shortcut_enabled"] = s.wayland_shortcut_enabled;
  out["service"] = s.service;
  return out;
}

std::optional<Settings> settings_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Settings s;
  for (const auto& [key, field] : value.items()) {
    auto take_string = [&](std::string& into) {
      if (!field.is_string()) return false;
      into = field.get<std::string>();
      return true;
    };
    auto take_bool = [&](bool& into) {
      if (!field.is_boolean()) return false;
      into = field.get<bool>();
      return true;
    };
    bool ok = false;
    if (key == "shortcut") ok = take_string(s.shortcut);
    else if (key == "mode") ok = take_string(s.mode);
    else if (key == "output") ok = take_string(s.output);
    else if (key == "language") ok = take_string(s.language);
    else if (key == "sounds") ok = take_bool(s.sounds);
    else if (key == "autostart") ok = take_bool(s.autostart);
    else if (key == "microphone") ok = take_string(s.microphone);
    else if (key == "ui_language") ok = take_string(s.ui_language);
    else if (key == "wayland_shortcut_enabled") ok = take_bool(s.wayland_shortcut_enabled);
    else if (key == "service") ok = take_string(s.service);
    if (!ok) return std::nullopt;
  }
  return s;
}

Status validate_settings(const Settings& s) {
  if (s.shortcut.size() > 100 || !parse_shortcut(s.shortcut))
    return fail("Choose a valid shortcut such as Control+Alt+Space.");
  if ((s.mode != "hold" && s.mode != "toggle") ||
      (s.output != "insert" && s.output != "clipboard" && s.output != "manual" && s.output != "both"))
    return fail("Choose a supported recording mode and output.");
  bool code = (s.language.size() == 2 || s.language.size() == 3) &&
              std::all_of(s.language.begin(), s.language.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (s.language != "auto" && !code) return fail("Choose a supported language code.");
  if (s.microphone.size() > 500 || (s.ui_language != "auto" && s.ui_language != "en" && s.ui_language != "de"))
    return fail("Invalid language or microphone setting.");
  if (s.service != "talvira" && s.service != "local") return fail("Choose a supported dictation service.");
  return {};
}

}  // namespace talvira
