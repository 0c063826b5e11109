#pragma once
// The path of this program, for whatever starts it again (the login-startup entry, the
// desktop's press command beside it).
#include <filesystem>

namespace talvira {

// This executable as `exe_link` names it. When a package upgrade replaced the file while
// the program ran, the link reads "<path> (deleted)"; the program now at <path> is the one
// to start.
std::filesystem::path running_program(const std::filesystem::path& exe_link = "/proc/self/exe");

}  // namespace talvira
