#pragma once
// What every fuzz target in this folder shares. A target defines LLVMFuzzerTestOneInput
// and checks its invariants with FUZZ_CHECK; a broken invariant aborts like a crash, so
// libFuzzer and the bounded driver (fuzz_driver.cpp) both report it with the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace talvira::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace talvira::fuzz

#include <unistd.h>
#include <filesystem>

namespace talvira::fuzz {

// A folder of the target's own for the life of the process, in memory where the system
// offers one (every input is written to a file there), removed at exit.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path made = [] {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "talvira-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_folder(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return made;
}

}  // namespace talvira::fuzz
