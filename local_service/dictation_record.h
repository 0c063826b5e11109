#pragma once
// A dictation as the service holds it, and how long it is kept: from its session request
// until its result has been fetched, it is deleted, or it has waited too long (a result
// `keep_for`, a session that never opened its stream kStreamWait).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/engines/engine.h"

namespace local_service {

struct Work;

// A session that has not opened its stream by then is given up.
inline constexpr std::chrono::minutes kStreamWait{1};
// The app sends nothing shorter (0.25 s of audio): a stream that ended without "finish" with
// less is dropped, as the app itself deletes such a dictation.
inline constexpr std::size_t kShortestRecording = 8000;
// Streams that ended without "finish" whose audio is kept for a recovery; past them the
// oldest is dropped. The app owes the user one such recording at a time.
inline constexpr std::size_t kKeptRecoveries = 16;
// How often an idle service looks for what has waited too long (more often when results are
// kept for less).
inline constexpr std::chrono::seconds kSweepEvery{30};

struct Dictation {
  using Clock = std::chrono::steady_clock;

  std::string language = "auto";
  std::vector<std::string> vocabulary;
  // The engine the session request chose (a transcription server, a Whisper model); null:
  // the service's own engine.
  std::shared_ptr<Engine> server;
  std::optional<TranscriptFailure> unusable;  // why the chosen engine cannot be used
  Clock::time_point created = Clock::now();
  bool stream_opened = false;
  bool stream_open = false;
  bool finished = false;  // "finish" arrived
  std::size_t received = 0;
  // The audio received before "finish", kept while its stream is open and, once it ended
  // without "finish", for a recovery, which decodes it anew.
  std::string audio;
  // From the stream's opening until the outcome, or until the stream ended without "finish".
  std::shared_ptr<Work> work;
  bool decoding = false;                          // finish() runs
  std::optional<nlohmann::ordered_json> outcome;  // the engine's result object
  std::optional<nlohmann::ordered_json> fixed;    // a result a test gave
  Clock::time_point ended;                        // when the outcome arrived, or the stream ended without "finish"
  Clock::duration keep_for{};                     // the settings' keep_results when it was created
  // Ends the open stream at once (run on the stream's own executor).
  std::function<void()> hang_up;

  // Its stream ended without "finish" and no recovery was asked for yet: it holds its audio
  // only, neither a decoder nor a place among those under way.
  bool abandoned() const { return stream_opened && !stream_open && !finished && !decoding && !outcome && !fixed; }
  bool under_way() const { return !outcome && !fixed && !abandoned(); }
  // Whether it has waited longer than it is kept: a result not fetched, a stream that ended
  // without "finish" and no recovery asked, a session that never opened its stream.
  bool waited_too_long(Clock::time_point now) const;
  // Its state while it has no result: "recording", then "transcribing" from "finish" on.
  nlohmann::ordered_json progress() const;
};

// The result object of an engine's outcome for `audio_bytes` of audio.
nlohmann::ordered_json result_object(const TranscriptResult& outcome, std::size_t audio_bytes);

}  // namespace local_service
