#include "local_service/scripted_engine.h"

#include "local_service/dictations.h"

namespace local_service {

namespace {

class HashTranscription final : public Transcription {
 public:
  void feed(std::string_view pcm) override { audio_ += pcm; }
  TranscriptResult finish() override { return transcript_for(audio_); }

 private:
  std::string audio_;
};

}  // namespace

std::unique_ptr<Transcription> ScriptedEngine::begin(const TranscriptionRequest&) {
  return std::make_unique<HashTranscription>();
}

}  // namespace local_service
