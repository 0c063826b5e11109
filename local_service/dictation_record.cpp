/*
 * Decides when a held dictation has expired and builds the JSON objects that tell its state or
 * outcome.
 */
#include "local_service/dictation_record.h"

namespace local_service {

using json = nlohmann::ordered_json;

bool Dictation::waited_too_long(Clock::time_point now) const {
  const bool result_waited = outcome && now - ended > keep_for;
  const bool recovery_waited = abandoned() && now - ended > keep_for;
  const bool never_streamed = !stream_opened && !fixed && now - created > kStreamWait;
  return result_waited || recovery_waited || never_streamed;
}

json Dictation::progress() const { return json{{"state", finished || decoding ? "transcribing" : "recording"}}; }

json result_object(const TranscriptResult& outcome, std::size_t audio_bytes) {
  // 32000 bytes bill as one second and a started second counts whole: 1 byte gives 1, 32000 give
  // 1, 32001 give 2, and no audio gives 0.
  if (outcome)
    return json{{"state", "complete"}, {"text", *outcome}, {"billed_seconds", (audio_bytes + 31999) / 32000}};
  return json{{"state", "failed"}, {"code", outcome.error().code}, {"message", outcome.error().message}};
}

}  // namespace local_service
