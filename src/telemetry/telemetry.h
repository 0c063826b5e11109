#pragma once
// Technical events to the service; never any dictated text. Best effort: sent only with a
// fresh access token already in hand, never retried, failures never reported.
#include <string>

#include "spine/app.h"

namespace talvira {

// The only property keys ever copied into an event.
inline constexpr const char* kAllowedProperties[] = {"code", "duration_ms", "permission", "request_id", "status"};
inline constexpr unsigned kMaxEventsInFlight = 4;

// Returns at once from any thread or task; never waits for the network or the sign-in.
void report_event(App& app, const std::string& name, const json& properties = json::object());

// The body of one event: "event_id", "event", "client", then the allowed properties.
json event_body(const std::string& name, const json& properties);

}  // namespace talvira
