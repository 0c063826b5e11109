#pragma once
// preferences.json in the configuration folder: where it is, loading it and writing it.
#include <filesystem>

#include "spine/app.h"

namespace talvira {

// The configuration folder: $XDG_CONFIG_HOME (else ~/.config) joined with the identifier.
Result<std::filesystem::path> config_folder(const AppConfig& config);
Result<std::filesystem::path> settings_path(const AppConfig& config);
// Defaults for a missing, unreadable or invalid file; fails only without a folder.
Result<Settings> load_settings(const AppConfig& config);
// The exact bytes of preferences.json: the fifteen keys in order, two-space indentation,
// UTF-8, no line break at the end.
std::string serialize_settings(const Settings& settings);
// Validates, then replaces the file at `path` whole (through preferences.tmp, flushed to
// disk before the rename); on failure the old file is untouched.
Status write_settings(const Settings& settings, const std::filesystem::path& path);
void emit_settings_state(App& app, const Settings& settings);

}  // namespace talvira
