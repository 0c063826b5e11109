/*
 * Builds the one failure that engines share for speechless audio.
 */
#include "local_service/engine.h"

namespace devservice {

TranscriptFailure no_speech() { return TranscriptFailure{"no_speech", "No speech was detected."}; }

}  // namespace devservice
