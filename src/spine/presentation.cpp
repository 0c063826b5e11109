/*
 * Forwards three requests to the callbacks held in the App's Presentation, testing each
 * std::function first because calling an empty one throws std::bad_function_call.
 */
#include "spine/presentation.h"

namespace talvira {

void show_main_window(App& app) {
  if (const auto& show = app.presentation().show_main_window) show(app);
}

void publish_dictation_state(App& app, const json& state) {
  if (const auto& publish = app.presentation().publish_dictation_state) publish(app, state);
}

json publish_permissions(App& app) {
  if (const auto& publish = app.presentation().publish_permissions) return publish(app);
  return nullptr;
}

}  // namespace talvira
