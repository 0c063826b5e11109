#pragma once
// Warm start: while the recording session is being opened (session request, stream check,
// connect, "ready"), the microphone already records and its audio is kept in memory, so
// nothing said during that time is lost. Runs on the dictation task.
#include <cstdint>
#include <string>

#include "dictation/capture_feed.h"
#include "dictation/controller.h"
#include "dictation/recording_session.h"

namespace talvira {

inline constexpr std::uint64_t kWarmBufferMaxBytes = 3840000;

struct WarmStart {
  RecordingSession session;
  std::string warm_buffer;  // converted audio in arrival order, first byte first
  bool capture_ended = false;
};

// Runs the connection attempt and drains `capture` until the attempt has finished.
// A microphone failure wins over a cancel, and a cancel over the attempt's own outcome.
Task<Result<WarmStart>> warm_start(App& app, std::string token, ActiveDictationHandle active, Settings settings,
                                   CaptureFeed& capture, std::uint64_t allowance_cap, CaptureEventHandlers& handlers);

}  // namespace talvira
