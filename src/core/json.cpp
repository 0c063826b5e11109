/*
 * Reads JSON through nlohmann's parser while a callback tracks the keys of each open object, and
 * writes it back as compact text.
 */
#include "core/json.h"

#include <set>
#include <string>
#include <vector>

namespace talvira {

std::optional<json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the innermost object's set is checked, so {"a":{"a":1}} passes while {"a":1,"a":2}
        // sets the flag.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    // Keeps every value, so a discarded result below can only mean a syntax error.
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// Indent -1 means no line breaks.
std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace talvira
