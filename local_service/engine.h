#pragma once
// The transcription engines behind the recording stream. An engine turns one dictation's
// audio (16 kHz mono s16le PCM, fed in pieces as it arrives) and its language into a
// transcript or a failure with a sentence for the user.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace devservice {

struct TranscriptFailure {
  std::string code;     // "no_speech", "unsupported_language" or "engine_failed"
  std::string message;  // one sentence for the user
};

using TranscriptResult = std::expected<std::string, TranscriptFailure>;

// One dictation's decoding. Created when the stream opens and dropped when the dictation
// ends; it is used by one thread at a time (the dictation's own worker sequence), never
// concurrently.
class Transcription {
 public:
  virtual ~Transcription() = default;
  // The next piece of audio, of any length (an odd byte waits for its partner).
  virtual void feed(std::string_view pcm) = 0;
  // Ends the audio and gives the outcome; called once.
  virtual TranscriptResult finish() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // `language` is the dictation's language as the client sent it ("auto", "en", "de", ...).
  // A language the engine cannot serve is reported by finish(), so the stream runs as usual.
  virtual std::unique_ptr<Transcription> begin(const std::string& language) = 0;
  // True when feed() and finish() cost next to nothing (the scripted engine): the stream
  // then calls them in place instead of on a worker thread.
  virtual bool decodes_instantly() const { return false; }
};

// "No speech was detected." with its code, shared by the engines.
TranscriptFailure no_speech();

}  // namespace devservice
