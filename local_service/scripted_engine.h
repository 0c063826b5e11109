#pragma once
// The engine the tests choose: its transcript is a function of the exact audio bytes
// ("heard <n> bytes <hash>", see transcript_for), so a test can tell that every byte
// arrived, once and in order.
#include "local_service/engine.h"

namespace local_service {

class ScriptedEngine final : public Engine {
 public:
  std::unique_ptr<Transcription> begin(const TranscriptionRequest& request) override;
  bool decodes_instantly() const override { return true; }
};

}  // namespace local_service
