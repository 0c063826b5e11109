#pragma once
// The Whisper models that session requests chose, each loaded once (its weights mapped,
// its tokenizer read) and kept for the dictations to come, so the weights are in memory
// once however many dictations use them. Not locked: the dictation service uses it under
// its own lock.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "local_service/engines/engine.h"

namespace local_service {

class WhisperModels {
 public:
  static constexpr std::size_t kKept = 2;

  // The engine for a model id or folder, loaded or kept from an earlier dictation; or why
  // it cannot be used ("engine_model" with a sentence naming the model).
  std::expected<std::shared_ptr<Engine>, TranscriptFailure> choose(const std::string& model);

 private:
  struct Loaded {
    std::filesystem::path folder;
    std::shared_ptr<Engine> engine;
  };
  std::vector<Loaded> loaded_;  // the most recently chosen first
};

}  // namespace local_service
