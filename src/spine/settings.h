#pragma once
// The user's preferences record and its JSON form.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace talvira {

class App;

struct Settings {
  std::string shortcut = "Control+Alt+Space";
  std::string mode = "hold";
  std::string output = "insert";
  std::string language = "auto";
  bool sounds = true;
  bool autostart = false;
  std::string microphone;
  std::string ui_language = "auto";
  bool wayland_shortcut_enabled = false;
  // Which dictation service the app talks to: "talvira" (the hosted one) or "local" (the
  // local service on this computer, offline).
  std::string service = "talvira";

  bool operator==(const Settings&) const = default;
};

// The ten keys in their fixed order.
json settings_to_json(const Settings& settings);

// Reads a settings object: missing keys take their defaults; an unknown key or a value of
// the wrong type (null included) refuses the whole object. Values are not validated here.
std::optional<Settings> settings_from_json(const json& value);

// The first problem with the values, as the sentence the user sees.
Status validate_settings(const Settings& settings);

}  // namespace talvira
