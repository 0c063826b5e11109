#pragma once
// Starting, stopping, cancelling and clearing dictations, and the dictation task that
// carries one dictation from the microphone to delivered text.
#include <chrono>
#include <cstdint>
#include <string>

#include "dictation/dictation_services.h"
#include "spine/active_dictation.h"
#include "spine/app.h"

namespace talvira {

Status start_dictation(App& app);
// Under the active-session lock: raises stop (and cancelled when `cancel`) of the running
// dictation; nothing when none runs.
void request_stop(App& app, bool cancel);
// Asks the running recording to finish and be transcribed; nothing when none runs.
void stop_dictation(App& app);
// Abandons the running dictation; nothing when none runs.
void cancel_dictation(App& app);
Status clear_result(App& app);
bool is_dictation_active(App& app);

// The telemetry code of a failure sentence.
std::string failure_code(std::string_view message);
// Whole milliseconds since `started_at`, at most 900,000.
std::int64_t capped_duration_ms(std::chrono::steady_clock::duration elapsed);

// The controller's side of the capture events Ready, Level and Stopped, shared by warm
// start and the recording loop. Lives on the dictation task for one session.
class CaptureEventHandlers {
 public:
  CaptureEventHandlers(App& app, ActiveDictationHandle active, std::chrono::steady_clock::time_point capture_started,
                       std::uint64_t max_seconds);
  void on_ready();
  void on_level(float level);
  void on_stopped();

 private:
  App& app_;
  ActiveDictationHandle active_;
  std::chrono::steady_clock::time_point last_level_;
  std::uint64_t max_seconds_;
};

}  // namespace talvira
