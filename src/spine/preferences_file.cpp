#include "spine/preferences_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "spine/identity.h"

namespace talvira {
namespace {

// A real preferences file is well under a kilobyte; anything this large is not one of
// ours and is treated like any other unreadable file.
constexpr std::streamsize kMaxPreferencesBytes = 1 << 20;

std::optional<std::string> read_bounded(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxPreferencesBytes) + 1, '\0');
  in.read(text.data(), kMaxPreferencesBytes + 1);
  if (in.bad()) return std::nullopt;
  const std::streamsize got = in.gcount();
  if (got > kMaxPreferencesBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// Writes all of `bytes` to `path` (created or truncated) and flushes them to the disk.
bool write_durably(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Makes a completed rename survive a crash. The new file is already in place when this
// runs, so a failure here changes nothing the user could act on and is ignored.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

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
  auto text = read_bounded(*path);
  if (!text) return Settings{};
  auto value = parse_json_strict(*text);
  if (!value) return Settings{};
  auto settings = settings_from_json(*value);
  if (!settings || !validate_settings(*settings)) return Settings{};
  return *settings;
}

std::string serialize_settings(const Settings& settings) {
  // Two-space indentation, one key per line, no line break after the closing brace;
  // characters beyond ASCII are written as UTF-8. Throws on text that is not UTF-8.
  return settings_to_json(settings).dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
}

Status write_settings(const Settings& settings, const std::filesystem::path& path) {
  if (auto valid = validate_settings(settings); !valid) return valid;

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("Could not create the settings folder.");

  std::string bytes;
  try {
    bytes = serialize_settings(settings);
  } catch (const std::exception&) {
    return fail("Could not save settings.");
  }

  // The whole new content reaches the disk under the temporary name first; the rename
  // then swaps it in at once, so a crash or a full disk leaves the old file as it was.
  auto temporary = path;
  temporary.replace_extension("tmp");
  if (!write_durably(temporary, bytes)) {
    std::filesystem::remove(temporary, ec);
    return fail("Could not save settings.");
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) return fail("Could not save settings.");
  sync_folder(path.parent_path());
  return {};
}

void emit_settings_state(App& app, const Settings& settings) { app.emit("settings-state", settings_to_json(settings)); }

}  // namespace talvira
