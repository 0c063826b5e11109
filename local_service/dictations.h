#pragma once
// The service's dictations (create, get, delete) and the recording stream, scriptable per
// test. Each dictation's audio goes to the engine piece by piece as it arrives; the engine's
// running guess goes back on the stream while the audio arrives, and its outcome is the
// dictation's result. Every route asks for the signed-in app's bearer token.
//
// A dictation lives from its session request until its result has been fetched (on the
// stream or by GET), until it is deleted (its decoding abandoned, its audio and text
// dropped), or until it has waited too long: a result 10 minutes, a session that never
// opened its stream one minute.
//
// The session request may choose the engine and give the user's vocabulary:
//   "engine": {"kind": "builtin"}   the service's own engine (also when "engine" is absent)
//   "engine": {"kind": "server", "url": "...", "model": "...", "key": "..."}
//             an OpenAI-style transcription server ("key" optional), opened once for each
//             url, model and key and kept in memory only
//   "vocabulary": ["...", ...]      at most 500 entries of at most 64 code points
// A malformed one is answered 400 {"error":"invalid_request"}. An address the server engine
// cannot use does not fail the request: the dictation fails at "finish" with
// "engine_address" and the reason.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/local_service.h"
#include "local_service/engine.h"

namespace local_service {

using json = nlohmann::ordered_json;

// "heard <n> bytes <16 hex digits of FNV-1a>": the scripted engine's transcript.
std::string transcript_for(std::string_view audio);

struct DictationScript {
  // Session request.
  std::chrono::milliseconds create_delay{0};
  unsigned drop_creates = 0;  // the first N session requests get no answer at all
  std::optional<std::pair<unsigned, std::string>> create_answer;  // status and body instead of a session
  std::optional<json> max_seconds;  // absent when empty
  // Builds "stream_url" from the id and the service's wss base ("wss://localhost:<port>");
  // a null result leaves the key out.
  std::function<json(const std::string& id, const std::string& wss_base)> stream_url;
  // Stream.
  std::chrono::milliseconds connect_delay{0};
  bool refuse_stream = false;  // answers the upgrade with 403
  enum class First { Ready, Silence, Hello, Ping } first = First::Ready;
  bool close_after_finish = false;
  std::chrono::milliseconds result_delay{0};
  bool ping_before_result = false;
  // Sends the engine's running guess while the audio arrives, {"type":"partial","text":"..."}:
  // only when it changed, never empty, at most one every 200 ms, and none once "finish"
  // arrived. Off only to measure what the guesses cost.
  bool partials = true;
  // Results.
  unsigned transcribing_polls = 0;  // GET answers "transcribing" this many times first
  std::optional<json> final_result;  // instead of the complete transcript
  bool forget_dictations = false;    // GET answers 404
  unsigned delete_status = 204;
  // The most audio one dictation may stream: the app's 120 s recording limit and a margin,
  // 16 kHz mono s16le. Past it the service closes the stream with a reason.
  std::size_t max_audio_bytes = 125 * 32000;
  // How long a transcription server a session request names may take to answer.
  std::chrono::milliseconds server_timeout{60'000};
  // Dictations under way at once (created, not yet transcribed, deleted or expired); a
  // session request beyond them is answered 503 "busy". Each PocketSphinx dictation holds a
  // decoder of about 93 MB.
  unsigned max_under_way = 6;
  // How long a result waits to be fetched, and a dictation whose stream ended without
  // "finish" waits for a recovery.
  std::chrono::milliseconds keep_results{std::chrono::minutes(10)};
  // Told of each dictation's "created", "finish" and "deleted" (the program prints them for
  // real-binary tests); called with the service's lock held.
  std::function<void(const std::string& id, std::string_view event)> on_event;
  // Told of each dictation the engine could not transcribe, with the sentence for the user.
  std::function<void(const std::string& id, const std::string& sentence)> on_failure;
  // Keeps a record of every dictation (its audio, frame sizes, headers and messages) for
  // tests to read, also after the dictation itself is gone; a long-running service leaves
  // this off and keeps nothing of a dictation once it has ended.
  bool keep_audio = true;
};

// Says whether a request carries the signed-in app's bearer token.
using Authorizer = std::function<bool(const Request&)>;

// Accepts exactly "Bearer <token>" (tests that sign in with a fixed token).
Authorizer bearer_token(std::string token);

struct DictationRecord {
  std::string id;
  json create_body;
  std::string create_authorization;
  std::map<std::string, std::string> stream_headers;  // lower-case names
  std::string audio;
  std::vector<std::size_t> frames;
  std::vector<std::string> texts;  // text messages from the client
  bool finished = false;
  unsigned pings = 0;
  unsigned polls = 0;
  unsigned deletes = 0;
  std::optional<json> result;  // set for ids added by a test
  std::optional<json> outcome;  // the engine's result object, once it has one
};

class Dictations {
 public:
  // The engine must outlive this object; `authorized` is asked on every request.
  Dictations(LocalService& service, DictationScript& script, Engine& engine, Authorizer authorized);
  // Abandons the dictations under way and waits for their decoding threads.
  ~Dictations();

  std::vector<DictationRecord> records() const;
  std::optional<DictationRecord> record(const std::string& id) const;
  std::optional<DictationRecord> last() const;
  // A dictation the service already knows (for recovery): GET answers `result` until it is
  // deleted.
  void add_existing(const std::string& id, json result);
  // Updates a dictation's record from any thread.
  void with(const std::string& id, const std::function<void(DictationRecord&)>& fn);
  // Dictations the service holds now (under way, or with a result not yet fetched).
  std::size_t held() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace local_service
