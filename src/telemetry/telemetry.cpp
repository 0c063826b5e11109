#include "telemetry/telemetry.h"

#include "core/uuid.h"
#include "spine/identity.h"
#include "spine/service_client.h"

namespace talvira {
namespace {

// The processor architecture this program was built for.
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#else
constexpr const char* kArch = "unknown";
#endif

// Gives back the event's slot however the request task ends, also when it is dropped
// unfinished.
struct InFlightSlot {
  std::atomic<std::uint64_t>* counter;
  explicit InFlightSlot(std::atomic<std::uint64_t>* c) : counter(c) {}
  InFlightSlot(InFlightSlot&& other) noexcept : counter(std::exchange(other.counter, nullptr)) {}
  InFlightSlot(const InFlightSlot&) = delete;
  ~InFlightSlot() {
    if (counter) counter->fetch_sub(1);
  }
};

Task<void> send_event(std::string url, std::string token, json body, InFlightSlot slot) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.bearer = std::move(token);
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(5);
  (void)co_await http_client().send(std::move(request));
  (void)slot;
}

}  // namespace

json event_body(const std::string& name, const json& properties) {
  json body = json::object();
  body["event_id"] = uuid_v4();
  body["event"] = name;
  body["client"] = json{{"arch", kArch}, {"os", identity::kPlatform}, {"version", identity::kVersion}};
  if (properties.is_object()) {
    for (const char* key : kAllowedProperties) {
      auto it = properties.find(key);
      if (it != properties.end()) body[key] = *it;
    }
  }
  return body;
}

void report_event(App& app, const std::string& name, const json& properties) {
  if (!app.has_state()) return;
  AppState& s = app.state();
  std::string token;
  {
    // Never waits: an event raised during a refresh or a sign-in step is dropped.
    auto guard = s.auth_lock.try_lock();
    if (!guard) return;
    const auto& session = s.auth_session;
    if (!session || session->access_token.empty() || std::chrono::steady_clock::now() >= session->expires_at) return;
    token = session->access_token;
  }
  if (s.telemetry_in_flight.fetch_add(1) >= kMaxEventsInFlight) {
    s.telemetry_in_flight.fetch_sub(1);
    return;
  }
  InFlightSlot slot(&s.telemetry_in_flight);
  json body;
  try {
    body = event_body(name, properties);
  } catch (const std::exception&) {
    return;  // no secure random for the event id: the event is dropped
  }
  app.spawn(send_event(service_url(app, "/desktop/events"), std::move(token), std::move(body), std::move(slot)));
}

}  // namespace talvira
