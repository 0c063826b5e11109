#pragma once
// The service's dictations (create, get, delete) and the recording stream. Each dictation's
// audio goes to the engine piece by piece as it arrives; the engine's running guess goes back
// on the stream while the audio arrives, and its outcome is the dictation's result. Every
// route asks for the signed-in app's bearer token.
//
// A dictation lives from its session request until its result has been fetched (on the
// stream or by GET), until it is deleted (its decoding abandoned, its audio and text
// dropped), or until it has waited too long: a result 10 minutes, a session that never
// opened its stream one minute. A stream that ends without "finish" gives back its decoder
// and its place at once; its audio waits 10 minutes for a recovery (a GET, answered
// "queued" while every place is taken), and less than 0.25 s of it is dropped at once.
//
// The session request may choose the engine and give the user's vocabulary:
//   "engine": {"kind": "builtin"}   the service's own engine (also when "engine" is absent)
//   "engine": {"kind": "server", "url": "...", "model": "...", "key": "..."}
//             an OpenAI-style transcription server ("key" optional), opened once for each
//             url, model and key and kept in memory only
//   "engine": {"kind": "whisper", "model": "openai/whisper-base" or "/absolute/folder"}
//             the Whisper engine with that model, loaded once and kept for later dictations
//   "vocabulary": ["...", ...]      at most 500 entries of at most 64 code points
// A malformed one is answered 400 {"error":"invalid_request"}, and a "key" with a control
// character or line separator (it would add headers at the server) the same with an
// "error_description" that says so. An address the server engine
// cannot use does not fail the request: the dictation fails at "finish" with
// "engine_address" and the reason; a Whisper model that is missing or damaged with
// "engine_model" and the reason.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local_service/engines/engine.h"
#include "local_service/local_service.h"

namespace local_service {

using json = nlohmann::ordered_json;

// How the dictations behave. The program sets them once before serving.
struct DictationSettings {
  // Sends the engine's running guess while the audio arrives, {"type":"partial","text":"..."}:
  // only when it changed, never empty, at most one every 200 ms, and none once "finish"
  // arrived. Off only to measure what the guesses cost.
  bool partials = true;
  // The most audio one dictation may stream: the app's 120 s recording limit and a margin,
  // 16 kHz mono s16le. Past it the service closes the stream with a reason.
  std::size_t max_audio_bytes = 125 * 32000;
  // How long a transcription server a session request names may take to answer.
  std::chrono::milliseconds server_timeout{60'000};
  // Dictations under way at once (created, not yet transcribed, deleted or expired, nor
  // waiting for a recovery with their stream ended); a session request beyond them is
  // answered 503 "busy", a recovery "queued". Each PocketSphinx dictation holds a
  // decoder of about 93 MB.
  unsigned max_under_way = 6;
  // How long a result waits to be fetched, and a dictation whose stream ended without
  // "finish" waits for a recovery.
  std::chrono::milliseconds keep_results{std::chrono::minutes(10)};
  // A stream that receives nothing for this long before "finish" is closed and counts as
  // ended without it (an app that hung; while it records it sends audio all the time).
  std::chrono::milliseconds silent_stream{std::chrono::seconds(30)};
  // Told of each dictation's "created", "finish" and "deleted" (the program prints them for
  // real-binary tests); called with the service's lock held.
  std::function<void(const std::string& id, std::string_view event)> on_event;
  // Told of each dictation the engine could not transcribe, with the sentence for the user.
  std::function<void(const std::string& id, const std::string& sentence)> on_failure;
};

// Where the tests take a hand in the dictations: the misbehaviour they script and the record
// of what the service received (local_service/scripting/, linked only into dev builds and the
// tests; the installed program serves without hooks). Called from the service's own threads,
// with its lock held unless said otherwise; they must not call back into the service.
class DictationHooks {
 public:
  virtual ~DictationHooks() = default;

  // The settings, asked for on every use instead of the service's own: a test changes them
  // while the service runs (any lock).
  virtual DictationSettings settings() = 0;

  // A session request, before anything else is done with it (lock not held).
  virtual void before_create() = 0;
  // An answer instead of a new dictation (status 0: the connection is closed unanswered).
  virtual std::optional<Response> answer_create() = 0;
  virtual void created(const std::string& id, const Request& request, const json& body) = 0;
  // The session's answer ({"id", "stream_url"}) as it will be sent; may change it.
  virtual void answer_session(const std::string& id, const std::string& wss_base, json& answer) = 0;

  // The stream's upgrade request: waits this long first (lock not held), then may refuse it.
  virtual std::chrono::milliseconds connect_delay() = 0;
  virtual void stream_requested(const std::string& id, const std::map<std::string, std::string>& headers) = 0;
  virtual bool refuse_stream() = 0;
  // What the service sends first on an open stream.
  enum class Opening { Ready, Silence, Hello, Ping };
  virtual Opening opening() = 0;
  // A binary or text message from the client (also after "finish"), and a ping; any lock.
  virtual void received_audio(const std::string& id, std::string_view piece) = 0;
  virtual void received_text(const std::string& id, std::string_view text) = 0;
  virtual void received_finish(const std::string& id) = 0;
  virtual void received_ping(const std::string& id) = 0;

  // The result on the stream (lock not held): dropped without a closing handshake, after a
  // ping, held back.
  virtual bool close_after_finish() = 0;
  virtual bool ping_before_result() = 0;
  virtual std::chrono::milliseconds result_delay() = 0;
  virtual void transcribed(const std::string& id, const json& outcome) = 0;
  // Every result answered, on the stream or by GET, instead of the dictation's own.
  virtual std::optional<json> final_result() = 0;
  // A GET of a dictation the service holds: an answer instead of its state.
  virtual std::optional<Response> answer_poll(const std::string& id) = 0;
  // A DELETE (whether or not the service held the dictation), and its status.
  virtual void deleted(const std::string& id) = 0;
  virtual unsigned delete_status() = 0;
};

// Says whether a request carries the signed-in app's bearer token.
using Authorizer = std::function<bool(const Request&)>;

class DictationService {
 public:
  // The engine and the hooks (none in the program) must outlive this object; `authorized` is
  // asked on every request. With hooks, their settings() stand in for `settings`.
  DictationService(LocalService& service, DictationSettings settings, Engine& engine, Authorizer authorized,
                   DictationHooks* hooks = nullptr);
  // Abandons the dictations under way and waits for their decoding threads.
  ~DictationService();

  // A dictation the service already knows (for recovery): GET answers `result` until it is
  // deleted.
  void add_existing(const std::string& id, json result);
  // Dictations the service holds now (under way, or with a result not yet fetched).
  std::size_t held() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace local_service
