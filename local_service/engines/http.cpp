#include "local_service/engines/http.h"

#include <curl/curl.h>

#include "local_service/curl_handles.h"

#include "core/url_encoding.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace local_service {

namespace {

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

TranscriptResult failed(std::string code, std::string message) {
  return std::unexpected(TranscriptFailure{std::move(code), std::move(message)});
}

// The failure code for an answer other than success. A busy, overloaded or broken server may
// do better later; the other refusals stay until the user changes something.
const char* code_for_status(long status) {
  if (status == 401 || status == 403) return "engine_key";
  if (status == 404 || status == 405) return "engine_address";  // no transcription endpoint there
  if (status < 300 || status >= 500 || status == 408 || status == 429) return "engine_unavailable";
  return "engine_rejected";  // a file too large, a redirect the key must not follow, ...
}

// The failure code for a transfer that ended without an answer.
const char* code_for_transfer(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "engine_timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_PEER_FAILED_VERIFICATION:  // a certificate for another name, or one nobody vouches for
      return "engine_address";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "engine_unreachable";
    default:
      return "engine_unavailable";
  }
}

// Unicode code points in valid UTF-8 (what nlohmann::json hands out).
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The user's words as the request's prompt, which OpenAI-style servers take as text that
// comes before the recording: whisper then spells those words as given. An entry that would
// take it past kLongestPrompt is left out, so the words that fit still count.
constexpr std::size_t kLongestPrompt = 2000;

std::string vocabulary_prompt(const std::vector<std::string>& vocabulary) {
  std::string prompt;
  std::size_t length = 0;
  for (const std::string& entry : vocabulary) {
    if (entry.empty()) continue;
    const std::size_t added = code_points(entry) + (prompt.empty() ? 0 : 2);
    if (length + added > kLongestPrompt) continue;
    if (!prompt.empty()) prompt += ", ";
    prompt += entry;
    length += added;
  }
  return prompt;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct Answer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t n = size * count;
  if (answer->body.size() + n > answer->limit) {
    answer->too_large = true;
    return 0;  // ends the transfer
  }
  answer->body.append(data, n);
  return n;
}

// Ends a transfer of a dictation that was abandoned meanwhile.
int abandon_when_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

}  // namespace

// The transcription server as the engine was opened with it.
struct HttpEngine::Server {
  HttpEngineOptions options;
  // The address names this machine: no proxy ever sees the key or the audio.
  bool loopback = false;
};

namespace {

class UploadTranscription final : public Transcription {
 public:
  UploadTranscription(std::shared_ptr<const HttpEngine::Server> server, const TranscriptionRequest& request)
      : server_(std::move(server)),
        options_(&server_->options),
        language_(request.language),
        prompt_(vocabulary_prompt(request.vocabulary)) {}

  void feed(std::string_view pcm) override {
    if (!cancelled_.load()) audio_ += pcm;
  }

  void cancel() override { cancelled_.store(true); }
  bool waits_on_server() const override { return true; }

  TranscriptResult finish() override {
    if (cancelled_.load()) return failed("engine_failed", "The dictation was cancelled.");
    if (audio_.empty()) return std::unexpected(no_speech());
    const std::string wav = wav_file(std::exchange(audio_, {}));
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return failed("engine_failed", "The transcription request could not be prepared.");
    std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(easy.get()));
    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "file");
    curl_mime_data(file, wav.data(), wav.size());
    curl_mime_filename(file, "dictation.wav");
    curl_mime_type(file, "audio/wav");
    auto field = [&](const char* name, const std::string& value) {
      curl_mimepart* part = curl_mime_addpart(form.get());
      curl_mime_name(part, name);
      curl_mime_data(part, value.data(), value.size());
    };
    field("model", options_->model);
    field("response_format", "json");
    if (language_ != "auto") field("language", language_);
    if (!prompt_.empty()) field("prompt", prompt_);

    curl_slist* raw_headers = curl_slist_append(nullptr, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
    if (!options_->api_key.empty()) {
      const std::string authorization = "Authorization: Bearer " + options_->api_key;
      raw_headers = curl_slist_append(headers.get(), authorization.c_str());
    }
    Answer answer{.limit = options_->max_answer_bytes};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, options_->url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the key goes to this address only
    // The proxy variables of the environment are for other machines; a server on this one is
    // spoken to directly.
    if (server_->loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abandon_when_cancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_->timeout.count()));
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(h);
    if (cancelled_.load()) return failed("engine_failed", "The dictation was cancelled.");
    if (answer.too_large) {
      return failed("engine_failed", "The transcription server's answer was larger than " +
                                         std::to_string(options_->max_answer_bytes / 1024) + " KB.");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return failed(code_for_transfer(code), "The transcription server did not answer within " +
                                                 std::to_string((options_->timeout.count() + 999) / 1000) +
                                                 " seconds.");
    }
    if (code != CURLE_OK) {
      return failed(code_for_transfer(code),
                    std::string("Could not reach the transcription server: ") + curl_easy_strerror(code) + ".");
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      return failed(code_for_status(status),
                    "The transcription server answered with HTTP status " + std::to_string(status) + ".");
    }
    const auto value = nlohmann::json::parse(answer.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      return failed("engine_failed", "The transcription server's answer was not JSON.");
    }
    const auto text = value.find("text");
    if (text == value.end() || !text->is_string()) {
      return failed("engine_failed", "The transcription server's answer had no text.");
    }
    std::string transcript = trimmed(text->get<std::string>());
    if (transcript.empty()) return std::unexpected(no_speech());
    return transcript;
  }

 private:
  std::shared_ptr<const HttpEngine::Server> server_;
  const HttpEngineOptions* options_;
  std::string language_;
  std::string prompt_;  // empty: no vocabulary
  std::string audio_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::string wav_file(std::string_view pcm) {
  constexpr std::uint32_t kRate = 16'000;
  const auto data = static_cast<std::uint32_t>(pcm.size());
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);         // format chunk size
  put_le(out, 1, 2);          // PCM
  put_le(out, 1, 2);          // one channel
  put_le(out, kRate, 4);      // sample rate
  put_le(out, kRate * 2, 4);  // byte rate
  put_le(out, 2, 2);          // block align
  put_le(out, 16, 2);         // bits per sample
  out += "data";
  put_le(out, data, 4);
  out += pcm;
  return out;
}

bool usable_api_key(std::string_view key) { return talvira::is_one_line(key); }

std::string shown_address(std::string_view address) {
  // The user information ends at the last "@" of the authority, which ends at the first "/",
  // "?" or "#" after the scheme (or from the start, when there is none).
  const auto scheme_end = address.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(address.find_first_of("/?#", authority), address.size());
  const auto at = address.substr(authority, authority_end - authority).rfind('@');
  std::string shown(address.substr(0, authority));
  shown += address.substr(at == std::string_view::npos ? authority : authority + at + 1);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

std::expected<std::unique_ptr<HttpEngine>, std::string> HttpEngine::open(HttpEngineOptions options) {
  init_curl_once();
  if (!usable_api_key(options.api_key)) return std::unexpected(kUnusableApiKey);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (options.url.empty() || curl_url_set(url.get(), CURLUPART_URL, options.url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("The transcription address \"" + shown_address(options.url) + "\" is not a URL.");
  }
  const auto address = read_address(options.url);
  if (!address || (address->scheme != "http" && address->scheme != "https")) {
    return std::unexpected("The transcription address must start with http:// or https:// and name a host.");
  }
  const bool loopback = address->loopback;
  if (!options.api_key.empty() && address->scheme == "http" && !loopback) {
    return std::unexpected(
        "The API key would travel unencrypted: use an https:// transcription address for a server on another "
        "machine.");
  }
  options.timeout = std::min(options.timeout, kLongestWait);
  return std::unique_ptr<HttpEngine>(
      new HttpEngine(std::make_shared<const Server>(Server{std::move(options), loopback})));
}

HttpEngine::HttpEngine(std::shared_ptr<const Server> server) : server_(std::move(server)) {}
HttpEngine::~HttpEngine() = default;

std::unique_ptr<Transcription> HttpEngine::begin(const TranscriptionRequest& request) {
  return std::make_unique<UploadTranscription>(server_, request);
}

}  // namespace local_service
