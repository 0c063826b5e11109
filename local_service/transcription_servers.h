#pragma once
// The transcription servers that session requests chose, each opened once for its url,
// model, key and timeout and kept for the dictations to come. A key lives here, in memory,
// and nowhere else. Not locked: the dictation service uses it under its own lock.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "local_service/engines/engine.h"
#include "local_service/engines/http.h"

namespace local_service {

class TranscriptionServers {
 public:
  // Transcription servers kept open, the most recently chosen first.
  static constexpr std::size_t kKept = 4;

  // The engine for a transcription server, opened or kept from an earlier dictation; or why
  // the address cannot be used.
  std::expected<std::shared_ptr<Engine>, std::string> choose(HttpEngineOptions wanted);

 private:
  struct OpenServer {
    HttpEngineOptions options;
    std::shared_ptr<Engine> engine;
  };
  std::vector<OpenServer> servers_;  // the most recently chosen first
};

}  // namespace local_service
