#pragma once
// The GNU build id of an ELF file: the linker's digest of the linked code, the same for a
// file and its stripped copy and different for every other build.
#include <filesystem>
#include <optional>
#include <string>

namespace talvira {

// The build id of the 64-bit ELF file at `path`, in lower-case hex, read from its notes
// without loading it; none when the file is no such ELF file or has no build id.
std::optional<std::string> elf_build_id(const std::filesystem::path& path);

}  // namespace talvira
