#pragma once
// The Whisper models that session requests chose, each loaded once (its weights mapped,
// its tokenizer read) and kept for the dictations to come, so the weights are in memory
// once however many dictations use them. A model no dictation used for its idle time is
// dropped, and its memory goes back to the system; a removed model is forgotten. Not
// locked: the dictation service uses it under its own lock.
#include <chrono>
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
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kKept = 2;
  static constexpr std::chrono::minutes kIdle{10};

  // The engine for a model id or folder, loaded or kept from an earlier dictation; or why
  // it cannot be used ("engine_model" with a sentence naming the model). The model is kept
  // until `idle` passes without a dictation (0: kept while the service runs). A model
  // loaded now has its weights read from the disk in the background, so they are in memory
  // by the time the dictation's audio reaches them.
  std::expected<std::shared_ptr<Engine>, TranscriptFailure> choose(const std::string& model,
                                                                   std::chrono::minutes idle = kIdle,
                                                                   Clock::time_point now = Clock::now());

  // Drops the models whose idle time has passed at `now`; a model a dictation still holds
  // counts as used. Returns how many were dropped.
  std::size_t drop_idle(Clock::time_point now);
  // Drops the model loaded from `folder` (its files are gone); dictations holding it finish.
  void forget(const std::filesystem::path& folder);
  std::size_t loaded() const { return loaded_.size(); }

 private:
  struct Loaded {
    std::filesystem::path folder;
    std::shared_ptr<Engine> engine;
    std::chrono::minutes idle{kIdle};
    Clock::time_point last_used;
  };
  std::vector<Loaded> loaded_;  // the most recently chosen first
};

}  // namespace local_service
