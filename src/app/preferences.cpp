#include "app/preferences.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/identity.h"

namespace talvira {

Result<std::filesystem::path> config_folder(const AppConfig& config) {
  std::filesystem::path base;
  if (config.config_home) {
    base = *config.config_home;
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return fail("Could not find the settings folder.");
  }
  return base / identity::kIdentifier;
}

Result<std::filesystem::path> settings_path(const AppConfig& config) {
  auto folder = config_folder(config);
  if (!folder) return fail(folder.error());
  return *folder / "preferences.json";
}

Result<Settings> load_settings(const AppConfig& config) {
  auto path = settings_path(config);
  if (!path) return fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Settings{};
  std::ostringstream text;
  text << in.rdbuf();
  auto value = parse_json_strict(text.str());
  if (!value) return Settings{};
  auto settings = settings_from_json(*value);
  if (!settings || !validate_settings(*settings)) return Settings{};
  return *settings;
}

Status write_settings(const Settings& settings, const std::filesystem::path&) {
  if (auto valid = validate_settings(settings); !valid) return valid;
  return fail("Could not save settings.");
}

void emit_settings_state(App& app, const Settings& settings) { app.emit("settings-state", settings_to_json(settings)); }

Result<Settings> apply_settings(App& app, Settings settings) {
  if (auto valid = validate_settings(settings); !valid) return fail(valid.error());
  if (app.state().active_dictation.get()) return fail("Finish your dictation before changing settings.");
  return fail("Could not save settings.");
}

}  // namespace talvira
