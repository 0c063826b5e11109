/*
 * Turns login startup on and off by writing or removing one desktop entry, and reads that file
 * back to tell whether it is on. No other state is kept, so a change made by the desktop shows at
 * the next read. The program's path is quoted before it goes into the entry's command line.
 */
#include "app/login_startup.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "spine/identity.h"

namespace talvira {

std::filesystem::path login_startup_entry(const std::filesystem::path& config_home) {
  return config_home / "autostart" / (std::string(identity::kIdentifier) + ".desktop");
}

Result<bool> login_startup_enabled(const std::filesystem::path& config_home) {
  std::error_code ec;
  auto entry = login_startup_entry(config_home);
  if (!std::filesystem::exists(entry, ec)) {
    // A missing file sets no error and simply means off; `ec` is set when the path could not be
    // examined.
    if (ec) return fail("Could not read the login startup entry.");
    return false;
  }
  std::ifstream in(entry);
  if (!in) return fail("Could not read the login startup entry.");
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  return true;
}

// Plain arguments come back unchanged and an empty one becomes "". Otherwise two passes run: `/my
// $app` becomes `"/my \$app"`, then `"/my \\$app"`. A percent sign is doubled, since Exec reads a
// single one as a field code.
std::string quote_exec_argument(const std::string& argument) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`=%";
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos) return argument;
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // Inside a desktop entry's string value a backslash is itself escaped once more.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Status set_login_startup(const std::filesystem::path& config_home, bool enabled, const std::filesystem::path& program) {
  const auto entry = login_startup_entry(config_home);
  std::error_code ec;
  if (!enabled) {
    // Removing an entry that is not there is no error, so turning it off twice succeeds.
    std::filesystem::remove(entry, ec);
    if (ec) return fail("Could not remove the login startup entry.");
    return {};
  }
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail("Could not create the login startup entry.");
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << identity::kProductName << "\n"
       << "Exec=" << quote_exec_argument(program.string()) << " --autostart\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  // Written beside the entry and renamed over it, so a failed write leaves the old entry whole.
  // The inner block closes the file before the rename.
  const auto temporary = entry.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) return fail("Could not create the login startup entry.");
  }
  std::filesystem::rename(temporary, entry, ec);
  if (ec) return fail("Could not create the login startup entry.");
  return {};
}

}  // namespace talvira
