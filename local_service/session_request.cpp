/*
 * Turns a session request's JSON body into a SessionRequest, copying a value out only after its
 * type and limits have passed. The language is read leniently: anything but a string leaves the
 * default. The engine and the vocabulary are read strictly: one malformed part there refuses the
 * whole request with nullopt, while an absent or null one counts as not asked for.
 */
#include "local_service/session_request.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace local_service {

using json = nlohmann::ordered_json;

namespace {

// Unicode code points in valid UTF-8 (the JSON parser refuses anything else).
std::size_t code_points(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a character counts once,
  // at its lead byte: "é" is 0xc3 0xa9, and 0xa9 & 0xc0 is 0x80, which leaves 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

std::optional<SessionRequest> read_session_request(const json& body) {
  SessionRequest asked;
  if (!body.is_object()) return asked;
  if (auto language = body.find("language"); language != body.end() && language->is_string()) {
    asked.language = language->get<std::string>();
  }
  if (auto engine = body.find("engine"); engine != body.end() && !engine->is_null()) {
    if (!engine->is_object()) return std::nullopt;
    const auto kind = engine->find("kind");
    if (kind == engine->end() || !kind->is_string()) return std::nullopt;
    if (*kind == "server") {
      const auto url = engine->find("url");
      const auto model = engine->find("model");
      const auto key = engine->find("key");
      if (url == engine->end() || !url->is_string() || model == engine->end() || !model->is_string())
        return std::nullopt;
      if (key != engine->end() && !key->is_null() && !key->is_string()) return std::nullopt;
      HttpEngineOptions& server = asked.server.emplace();
      server.url = url->get<std::string>();
      server.model = model->get<std::string>();
      if (key != engine->end() && key->is_string()) server.api_key = key->get<std::string>();
    } else if (*kind == "whisper") {
      const auto model = engine->find("model");
      // This limit counts bytes, unlike the one for vocabulary entries, which counts code points.
      if (model == engine->end() || !model->is_string() || model->get_ref<const std::string&>().empty() ||
          model->get_ref<const std::string&>().size() > 4096)
        return std::nullopt;
      asked.whisper_model = model->get<std::string>();
      if (const auto idle = engine->find("idle_minutes"); idle != engine->end() && !idle->is_null()) {
        // A float such as 10.0 is refused as well; the type test comes first because get() would
        // otherwise convert it silently.
        if (!idle->is_number_integer() || idle->get<std::int64_t>() < 0 || idle->get<std::int64_t>() > 60)
          return std::nullopt;
        asked.whisper_idle = std::chrono::minutes(idle->get<std::int64_t>());
      }
    } else if (*kind != "builtin") {
      return std::nullopt;
    }
  }
  if (auto vocabulary = body.find("vocabulary"); vocabulary != body.end() && !vocabulary->is_null()) {
    // The limit counts the entries as sent, before empty ones are dropped below.
    if (!vocabulary->is_array() || vocabulary->size() > kMostVocabulary) return std::nullopt;
    for (const auto& entry : *vocabulary) {
      if (!entry.is_string()) return std::nullopt;
      const auto& text = entry.get_ref<const std::string&>();
      if (code_points(text) > kLongestEntry) return std::nullopt;
      if (!text.empty()) asked.vocabulary.push_back(text);  // an empty entry names no word
    }
  }
  return asked;
}

}  // namespace local_service
