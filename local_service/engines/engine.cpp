/*
 * Keeps the no-speech code and its sentence identical across engines.
 */
#include "local_service/engines/engine.h"

namespace local_service {

TranscriptFailure no_speech() { return TranscriptFailure{"no_speech", "No speech was detected."}; }

}  // namespace local_service
