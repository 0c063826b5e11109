#pragma once
// Technical events to the service; never any dictated text.
#include <string>

#include "app/app.h"

namespace talvira {

void report_event(App& app, const std::string& name, json properties = json::object());

}  // namespace talvira
