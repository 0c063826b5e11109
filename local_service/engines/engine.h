#pragma once
// The transcription engines behind the recording stream. An engine turns one dictation's
// audio (16 kHz mono s16le PCM, fed in pieces as it arrives) and its language into a
// transcript or a failure with a sentence for the user.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_service {

// The codes a failed dictation carries, so the app can say what went wrong:
//   "no_speech"             nothing was said
//   "unsupported_language"  the engine cannot transcribe the dictation's language
//   "engine_unavailable"    the engine is busy or overloaded, or could not start (try later)
//   "engine_model"          the engine's model is not on this computer, or its files are damaged
//   "engine_rejected"       the engine refused the recording (a file too large, say)
//   "engine_address"        the transcription server's address does not work (not a URL, a key
//                           that would travel unencrypted, a host name not found, no such path)
//   "engine_key"            the transcription server refused the API key
//   "engine_unreachable"    no connection to the transcription server (nothing listens there)
//   "engine_timeout"        the transcription server did not answer in time
//   "engine_failed"         anything else
struct TranscriptFailure {
  std::string code;
  std::string message;  // one sentence for whoever runs the service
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
  // The words heard so far, written as the outcome would write them: the engine's running
  // guess, which may still change. Empty while it has none, and always from an engine that
  // tells nothing before the end (the HTTP engine). Asked between pieces, by the thread that
  // feeds, a few times a second at most: it costs far less than decoding a piece.
  virtual std::string partial() { return {}; }
  // Ends the audio and gives the outcome; called once.
  virtual TranscriptResult finish() = 0;
  // Abandons the dictation; may be called from any thread, also while feed() or finish()
  // runs. A finish() under way returns soon after, and nothing more of the audio is decoded
  // or sent anywhere; its outcome is thrown away.
  virtual void cancel() {}
  // True when finish() spends its time waiting for another server (the HTTP engine): it then
  // runs on a thread of its own, so a slow server never holds the threads that decode speech.
  virtual bool waits_on_server() const { return false; }
};

// What the client asked of one dictation.
struct TranscriptionRequest {
  TranscriptionRequest(std::string language = "auto",
                       std::vector<std::string> vocabulary = {})  // NOLINT: a language alone is a request
      : language(std::move(language)), vocabulary(std::move(vocabulary)) {}
  // The dictation's language as the client sent it ("auto", "en", "de", ...).
  std::string language;
  // The user's own words and phrases (names, jargon), which the engine should expect.
  std::vector<std::string> vocabulary;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // A language the engine cannot serve is reported by finish(), so the stream runs as usual.
  virtual std::unique_ptr<Transcription> begin(const TranscriptionRequest& request) = 0;
  // True when feed() and finish() cost next to nothing (the scripted engine): the stream
  // then calls them in place instead of on a worker thread.
  virtual bool decodes_instantly() const { return false; }
};

// "No speech was detected." with its code, shared by the engines.
TranscriptFailure no_speech();

}  // namespace local_service
