#pragma once
// One dictation's trip to the service: the session request, the stream check, the
// WebSocket stream with the audio, "finish", and the result (on the stream, or by polling
// when the stream ends early). Runs on the dictation task; nothing here blocks the runtime.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/websocket_client.h"
#include "dictation/dictation_services.h"
#include "spine/active_dictation.h"
#include "spine/app.h"

namespace talvira {

inline constexpr std::uint64_t kBytesPerSecond = 32000;
inline constexpr std::uint64_t kLongestRecordingBytes = 120 * kBytesPerSecond;
inline constexpr std::size_t kFrameBytes = 16000;
inline constexpr std::uint64_t kShortestRecordingBytes = 8000;

// An open stream that has said "ready".
struct RecordingSession {
  std::string dictation_id;
  std::unique_ptr<WebSocketConnection> stream;
  std::uint64_t limit_bytes = kLongestRecordingBytes;
  std::uint64_t sent_bytes = 0;
  std::chrono::steady_clock::time_point capture_started{};
  std::chrono::steady_clock::time_point deadline{};
  // The transcription server's API key was wanted but the credential store would not give
  // it: the dictation went on without one, and a refusal of the key says why.
  bool server_key_unreadable = false;
};

struct Transcript {
  std::string text;
  json result;
  std::string dictation_id;
};
// The recording was too short to send; the idle state has been published already.
struct QuietEnd {};
struct SessionFailure {
  std::string message;
};
using SessionOutcome = std::variant<Transcript, QuietEnd, SessionFailure>;

class CaptureEventHandlers;

// The whole session; called once by the dictation task.
Task<SessionOutcome> run_recording_session(App& app, std::string token, ActiveDictationHandle active,
                                           Settings settings);

// Session request, pending result, cancel check, stream check, connect and "ready".
Task<Result<RecordingSession>> open_recording_session(App& app, std::string token, ActiveDictationHandle active,
                                                      Settings settings);

// Tells the service to drop the dictation; the outcome is ignored.
Task<void> cancel_remote_dictation(App& app, std::string dictation_id, std::string token);

// Asks for the result every 600 ms until a final state, a 404, the deadline or a cancel.
Task<Result<json>> poll_dictation_result(App& app, std::string dictation_id,
                                         std::chrono::steady_clock::time_point deadline, ActiveDictationHandle active);

// The transcript of a result object, or the sentence that explains why there is none.
Result<std::string> interpret_result(const json& result);

// The words of a transcript as the user gets them: the replacements of `settings` (those
// the dictation started with) applied; the sentence when they removed every word.
Result<std::string> transcript_words(const std::string& text, const Settings& settings);

// The sentences for the transcription engine's failure codes "unsupported_language",
// "engine_unavailable", "engine_model" and "engine_rejected". The pages know them and show them in the
// page language. Only a failure that stopped before any decoding says that no audio
// time was used; a refusal by the engine came after it had the audio.
inline constexpr std::string_view kEngineLanguageFailure =
    "Dictation is not available in your speaking language. Choose another speaking language in settings. "
    "No audio time was used.";
inline constexpr std::string_view kEngineUnavailableFailure =
    "The transcription engine is not available right now. Please try again in a moment. No audio time was used.";
inline constexpr std::string_view kEngineModelFailure =
    "The speech model is missing or damaged. Choose another model in settings, or put its files back. No audio time "
    "was used.";
inline constexpr std::string_view kEngineRejectedFailure =
    "The transcription engine refused this recording. Check how it is set up, for example its API key, then try again.";
// The transcription server's own reasons: "engine_address", "engine_key",
// "engine_unreachable" and "engine_timeout".
inline constexpr std::string_view kEngineAddressFailure =
    "The transcription server's address does not work. Check it in settings, then try again.";
inline constexpr std::string_view kEngineKeyFailure =
    "The transcription server refused the API key. Check the key in settings, then try again.";
inline constexpr std::string_view kEngineUnreachableFailure =
    "The transcription server cannot be reached. Check that it is running, then try again.";
inline constexpr std::string_view kEngineTimeoutFailure =
    "The transcription server did not answer in time. Please try again in a moment.";
// A refused key when the key could not be read from the credential store.
inline constexpr std::string_view kEngineKeyUnreadableFailure =
    "The transcription server refused the request, and its API key could not be read. Unlock your system "
    "credential store, then try again.";
// The pause detector ended a recording in which it heard no speech; nothing was sent.
inline constexpr const char* kNoSpeechHeard = "No speech was heard, so nothing was sent.";
// Every word of the transcript was removed by the user's replacements.
inline constexpr std::string_view kNothingLeftFailure =
    "Your replacements removed every word of this dictation. No text was delivered.";

// The body of the session request. Only the service on this computer hears of the engine
// (with the server's address, model and, when not empty, `server_key`) and the vocabulary;
// the hosted service's body stays as it always was.
json session_request_body(const Settings& settings, const std::string& request_id, const std::string& server_key);

// The session limit from the session response's "max_seconds".
std::uint64_t session_limit_bytes(const json& session_response);
// 32,000 × min(120, the quota's "dictation_remaining_seconds") when that is a whole
// non-negative number; 3,840,000 otherwise.
std::uint64_t allowance_cap_bytes(const std::optional<json>& quota);

// Checks the service's "stream_url" against api_base_url and the dictation id; answers
// host, port and request target for the connection, or the sentence.
struct StreamAddress {
  std::string host;
  std::string port;
  std::string target;
};
Result<StreamAddress> check_stream_url(const json& stream_url, const std::string& api_base_url,
                                       const std::string& dictation_id);

// The dictation id as it appears in request paths.
std::string dictation_path_segment(const std::string& dictation_id);

}  // namespace talvira
