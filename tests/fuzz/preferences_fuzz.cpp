// preferences.json as load_settings reads it at start-up: any file content gives a valid
// record, and a record read from a file writes back to bytes that read as the same record.
#include <filesystem>
#include <fstream>

#include "fuzz_target.h"
#include "spine/preferences_file.h"

namespace {

using namespace talvira;

const AppConfig& config() {
  static const AppConfig made = [] {
    AppConfig c;
    c.config_home = fuzz::scratch_folder();
    return c;
  }();
  return made;
}

void put_file(std::string_view bytes) {
  auto path = settings_path(config());
  FUZZ_CHECK(path.has_value());
  std::filesystem::create_directories(path->parent_path());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  put_file(fuzz::as_text(data, size));
  auto loaded = load_settings(config());
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(validate_settings(*loaded).has_value());

  // What was read can be saved (a string that cannot be written would lose every later
  // save), and saving it then reading it back changes nothing.
  std::string bytes;
  try {
    bytes = serialize_settings(*loaded);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"a loaded record could not be written back");
  }
  put_file(bytes);
  auto again = load_settings(config());
  FUZZ_CHECK(again.has_value() && *again == *loaded);
  return 0;
}
