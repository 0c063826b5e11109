#pragma once
// Login startup as a per-user XDG autostart entry that runs this program with
// "--autostart". The entry lives in <config home>/autostart/com.talvira.desktop.desktop.
#include <filesystem>

#include "core/result.h"
#include "spine/running_program.h"

namespace talvira {

std::filesystem::path login_startup_entry(const std::filesystem::path& config_home);
Result<bool> login_startup_enabled(const std::filesystem::path& config_home);
Status set_login_startup(const std::filesystem::path& config_home, bool enabled, const std::filesystem::path& program);

// Quotes one argument for a desktop entry's Exec key.
std::string quote_exec_argument(const std::string& argument);

}  // namespace talvira
