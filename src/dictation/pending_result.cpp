#include "dictation/pending_result.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace talvira {

std::optional<std::string> read_pending_result_id(const std::filesystem::path& folder) {
  std::ifstream in(folder / "pending-result.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  auto value = parse_json_strict(text.str());
  if (!value || !value->is_object() || !value->contains("id") || !(*value)["id"].is_string()) return std::nullopt;
  std::string id = (*value)["id"].get<std::string>();
  bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!hex) return std::nullopt;
  return id;
}

Task<Result<json>> recover_result(App&) { co_return fail("There is no pending result to recover."); }

Task<Result<json>> discard_result(App&) { co_return fail("There is no pending result to discard."); }

}  // namespace talvira
