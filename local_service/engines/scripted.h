#pragma once
// The engine the tests choose: its transcript is a function of the exact audio bytes
// ("heard <n> bytes <hash>", see transcript_for), so a test can tell that every byte
// arrived, once and in order.
#include <functional>
#include <string>
#include <string_view>

#include "local_service/engines/engine.h"

namespace local_service {

// "heard <n> bytes <16 hex digits of FNV-1a>": the scripted engine's transcript.
std::string transcript_for(std::string_view audio);

class ScriptedEngine final : public Engine {
 public:
  // The running guess while audio arrives, as a function of the audio so far; without one
  // the engine tells nothing before the end, as the HTTP engine does.
  using Partials = std::function<std::string(std::string_view audio)>;
  explicit ScriptedEngine(Partials partials = nullptr) : partials_(std::move(partials)) {}

  std::unique_ptr<Transcription> begin(const TranscriptionRequest& request) override;
  bool decodes_instantly() const override { return true; }

 private:
  Partials partials_;
};

}  // namespace local_service
