#include "dictation/controller.h"

namespace talvira {

// Dictation is not wired up yet: starting explains that instead of pretending to record.
Status start_dictation(App&) { return fail("Dictation is not available in this build yet."); }

void stop_dictation(App&) {}

void cancel_dictation(App& app) {
  if (auto active = app.state().active_dictation.get()) active->cancelled = true;
}

Status clear_result(App& app) {
  if (app.state().active_dictation.get()) return fail("Finish or cancel your dictation before clearing the result.");
  return {};
}

bool is_dictation_active(App& app) { return app.state().active_dictation.get() != nullptr; }

}  // namespace talvira
