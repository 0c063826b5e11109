#pragma once
// JSON helpers shared by every module: nlohmann's ordered_json (keys keep the order they
// were written in) and a strict reader that refuses duplicate keys and trailing content.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace talvira {

using json = nlohmann::ordered_json;

// Parses `text` as exactly one JSON value with optional surrounding white space. Returns
// nothing for invalid JSON, trailing content, or an object that names a key twice.
std::optional<json> parse_json_strict(std::string_view text);

// Compact text of a value; never throws (invalid UTF-8 is replaced).
std::string dump_compact(const json& value);

}  // namespace talvira
