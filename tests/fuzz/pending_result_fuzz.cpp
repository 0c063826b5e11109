// pending-result.json as start-up reads it: any content gives either no id or an id of
// exactly 32 hexadecimal digits that the file really names.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "dictation/pending_result.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = talvira::fuzz::as_text(data, size);
  {
    std::ofstream out(talvira::fuzz::scratch_folder() / "pending-result.json", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
  }
  auto id = talvira::read_pending_result_id(talvira::fuzz::scratch_folder());
  if (id) {
    FUZZ_CHECK(id->size() == 32);
    FUZZ_CHECK(std::all_of(id->begin(), id->end(), [](unsigned char c) { return std::isxdigit(c); }));
    auto value = talvira::parse_json_strict(bytes);
    FUZZ_CHECK(value && value->is_object() && value->value("id", "") == *id);
  }
  return 0;
}
