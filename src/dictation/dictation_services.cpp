/*
 * Keeps one DictationServices per App in a map shared by the whole process and guarded by a mutex.
 * The first lookup for an app fills its entry with the defaults; setting services replaces the
 * whole entry. The defaults forward to the modules that own tokens, capture, delivery and media,
 * while service requests are put together here.
 */
#include "dictation/dictation_services.h"

#include <map>
#include <mutex>

#include "auth/access_token.h"
#include "media/media_pause.h"
#include "spine/service_client.h"

namespace talvira {
namespace {

std::mutex registry_mutex;
std::map<const App*, DictationServices>& registry() {
  // Allocated once and never freed, so no destructor takes the map away at program exit while
  // another thread may still use it.
  static auto* services = new std::map<const App*, DictationServices>();
  return *services;
}

Task<HttpResponse> send_service_request(App& app, std::string method, std::string path, std::string token,
                                        std::optional<json> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = service_url(app, path);
  request.bearer = std::move(token);
  request.body = std::move(body);
  request.body_limit = kServiceBodyLimit;
  co_return co_await http_client().send(std::move(request));
}

}  // namespace

DictationServices default_dictation_services() {
  DictationServices s;
  s.access_token = get_access_token;
  s.start_capture = [](App&, const std::string& microphone, bool sounds, CaptureChannelPtr channel, StopCell stop) {
    start_capture(microphone, sounds, std::move(channel), std::move(stop));
  };
  s.capture_focus_target = [](App& app, const std::string& output) { return capture_focus_target(app, output); };
  s.deliver_text = [](App& app, const std::string& text, const std::string& output, const FocusTarget& target) {
    return deliver_text(app, text, output, target);
  };
  s.service_request = send_service_request;
  s.pause_media = pause_playing_media;
  return s;
}

// The lock covers the lookup, not later use of the returned reference. The reference stays valid
// because a std::map does not move its entries.
DictationServices& dictation_services(App& app) {
  std::lock_guard lock(registry_mutex);
  auto [it, added] = registry().try_emplace(&app);
  if (added) it->second = default_dictation_services();
  return it->second;
}

void set_dictation_services(App& app, DictationServices services) {
  std::lock_guard lock(registry_mutex);
  registry()[&app] = std::move(services);
}

}  // namespace talvira
