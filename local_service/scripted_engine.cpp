/*
 * Collects a dictation's audio in one growing string and computes both the running guess and the
 * final transcript from all of it; the request is ignored.
 */
#include "local_service/scripted_engine.h"

#include "local_service/dictations.h"

namespace local_service {

namespace {

class HashTranscription final : public Transcription {
 public:
  explicit HashTranscription(ScriptedEngine::Partials partials) : partials_(std::move(partials)) {}
  void feed(std::string_view pcm) override { audio_ += pcm; }
  // Calling an empty std::function would throw, so no function means an empty guess.
  std::string partial() override { return partials_ ? partials_(audio_) : std::string(); }
  TranscriptResult finish() override { return transcript_for(audio_); }

 private:
  const ScriptedEngine::Partials partials_;
  std::string audio_;
};

}  // namespace

std::unique_ptr<Transcription> ScriptedEngine::begin(const TranscriptionRequest&) {
  return std::make_unique<HashTranscription>(partials_);
}

}  // namespace local_service
