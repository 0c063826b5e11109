#pragma once
// An engine that hands each finished dictation to an OpenAI-style transcription endpoint
// (POST multipart/form-data with a WAV "file", "model" and, when the dictation has a
// vocabulary, a "prompt" of its words; a JSON answer with "text"), as a
// local whisper.cpp server, faster-whisper servers, LocalAI or a hosted provider serve it.
// Such servers take whole recordings, so the audio is kept until "finish".
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "local_service/engines/engine.h"

namespace local_service {

// The app waits 95 s after "finish" for a result; a server's answer after that reaches nobody.
inline constexpr std::chrono::milliseconds kLongestWait{95'000};

// Why a key is refused: it is sent as a request header, where a line break would start
// headers of its own.
inline constexpr const char* kUnusableApiKey =
    "The transcription server's API key must be one line of text without control characters.";

// True for a key that can be sent in a header as it is: no control character of any kind
// (C0, DEL, C1 such as NEL) and no line or paragraph separator.
bool usable_api_key(std::string_view key);

// `address` as it may be shown or logged: without the user name and password it may carry
// ("https://user:password@host/..." becomes "https://host/..."), whether or not it parses, and
// with control characters shown as '?'.
std::string shown_address(std::string_view address);

struct HttpEngineOptions {
  std::string url;  // http:// or https://, the full transcription address
  std::string model = "whisper-1";
  std::string api_key;                        // sent as "Bearer <key>" when not empty; never printed
  std::chrono::milliseconds timeout{60'000};  // at most kLongestWait
  std::size_t max_answer_bytes = 1 << 20;
};

// A RIFF/WAVE file of 16 kHz mono 16-bit PCM holding exactly `pcm`.
std::string wav_file(std::string_view pcm);

class HttpEngine final : public Engine {
 public:
  // Refuses an address that is not http(s) with a host, and an API key that would travel
  // unencrypted to another machine.
  static std::expected<std::unique_ptr<HttpEngine>, std::string> open(HttpEngineOptions options);
  ~HttpEngine() override;

  std::unique_ptr<Transcription> begin(const TranscriptionRequest& request) override;

  struct Server;

 private:
  explicit HttpEngine(std::shared_ptr<const Server> server);
  std::shared_ptr<const Server> server_;
};

}  // namespace local_service
