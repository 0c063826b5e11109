/*
 * Checks two places in order and returns the first module whose build id matches the expected one.
 */
#include "app/web_module.h"

#include "core/build_id.h"

namespace talvira {

Result<std::filesystem::path> find_web_module(const std::filesystem::path& program_folder,
                                              std::string_view expected_build_id) {
  bool another_build = false;
  // For /usr/bin the second candidate lies under /usr/lib/talvira-desktop/modules.
  for (const auto& candidate : {program_folder / kWebModuleName, program_folder.parent_path() / "lib" /
                                                                     "talvira-desktop" / "modules" / kWebModuleName}) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    if (elf_build_id(candidate) == expected_build_id) return candidate;
    // A mismatch does not end the search; it only decides which sentence a failure gives.
    another_build = true;
  }
  if (another_build) return fail(kWebModuleOfAnotherBuild);
  return fail(std::string(kWebModuleName) + " was not found beside the program.");
}

}  // namespace talvira
