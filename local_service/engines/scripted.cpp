/*
 * Collects a dictation's audio in memory and answers at its end with a text computed from those
 * bytes. Each begin() makes a transcription with its own buffer and its own copy of the partials
 * function.
 */
#include "local_service/engines/scripted.h"

#include <cstdint>
#include <cstdio>

namespace local_service {

std::string transcript_for(std::string_view audio) {
  std::uint64_t hash = 14695981039346656037ull;
  // The byte is read as unsigned because a signed char of 0x80 or above would sign-extend and
  // disturb the hash's upper bits.
  for (unsigned char c : audio) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "heard " + std::to_string(audio.size()) + " bytes " + hex;
}

namespace {

class HashTranscription final : public Transcription {
 public:
  explicit HashTranscription(ScriptedEngine::Partials partials) : partials_(std::move(partials)) {}
  void feed(std::string_view pcm) override { audio_ += pcm; }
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
