#pragma once
// What a session request (POST /desktop/dictations) asks of its dictation: the language,
// the engine (the service's own or a transcription server) and the user's vocabulary.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/engines/http.h"

namespace local_service {

// The most a session request's vocabulary may hold.
inline constexpr std::size_t kMostVocabulary = 500;
inline constexpr std::size_t kLongestEntry = 64;  // code points

struct SessionRequest {
  std::string language = "auto";
  std::optional<HttpEngineOptions> server;   // a transcription server instead of the service's own engine
  std::optional<std::string> whisper_model;  // a Whisper model (hub id or absolute folder) instead
  // How long the Whisper model stays loaded without a dictation ("idle_minutes", 0 to 60; 0
  // keeps it loaded).
  std::chrono::minutes whisper_idle{10};
  std::vector<std::string> vocabulary;
};

// The session request's language, engine and vocabulary; nullopt when the engine or the
// vocabulary is malformed. A body that is no JSON object asks for nothing in particular.
std::optional<SessionRequest> read_session_request(const nlohmann::ordered_json& body);

}  // namespace local_service
