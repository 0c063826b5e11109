#pragma once
// Which file is the web part of the shell (talvira-desktop-web.so): the one beside the
// program in the build tree, or under <prefix>/lib/talvira-desktop/modules once installed,
// and only when it comes from the same build as the running program. After a package
// upgrade while the app rests in the tray, the module on disk is the new one; loading it
// into the old process would mix two builds.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvira {

inline constexpr const char* kWebModuleName = "talvira-desktop-web.so";
inline constexpr const char* kWebModuleOfAnotherBuild =
    "Talvira was updated while it was running, so its windows cannot open until you restart Talvira.";

// The module for a program in `program_folder` whose build holds the module with build id
// `expected_build_id`; the sentence above when only a module of another build is there.
Result<std::filesystem::path> find_web_module(const std::filesystem::path& program_folder,
                                              std::string_view expected_build_id);

}  // namespace talvira
