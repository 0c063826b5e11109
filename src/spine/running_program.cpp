/*
 * Resolves the executable link to a path that can be started again, with a bare program name when
 * the link cannot be read.
 */
#include "spine/running_program.h"

#include <string>
#include <string_view>
#include <system_error>

namespace talvira {

std::filesystem::path running_program(const std::filesystem::path& exe_link) {
  static constexpr std::string_view kReplaced = " (deleted)";
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(exe_link, ec).string();
  if (ec || path.empty()) return "talvira-desktop";
  if (path.ends_with(kReplaced)) {
    std::string replacement = path.substr(0, path.size() - kReplaced.size());
    // The suffix is cut only when a regular file stands at the shortened path.
    if (std::filesystem::is_regular_file(replacement, ec)) return replacement;
  }
  return path;
}

}  // namespace talvira
