#pragma once
// Starting, stopping, cancelling and clearing dictations.
#include "app/app.h"

namespace talvira {

Status start_dictation(App& app);
// Asks the running recording to finish and be transcribed; nothing when none runs.
void stop_dictation(App& app);
// Abandons the running dictation; nothing when none runs.
void cancel_dictation(App& app);
Status clear_result(App& app);
bool is_dictation_active(App& app);

}  // namespace talvira
