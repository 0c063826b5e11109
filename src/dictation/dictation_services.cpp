#include "dictation/dictation_services.h"

#include <map>
#include <mutex>
#include <thread>

#include "core/websocket_client.h"

namespace talvira {
namespace {

std::mutex registry_mutex;
std::map<const App*, DictationServices>& registry() {
  static auto* services = new std::map<const App*, DictationServices>();
  return *services;
}

Task<Result<std::string>> cached_access_token(App& app) {
  auto guard = co_await app.state().auth_lock.lock();
  const auto& session = app.state().auth_session;
  if (!session || session->access_token.empty()) co_return fail("Sign in to connect this computer.");
  co_return session->access_token;
}

// Until the microphone module answers, a dictation reports that no microphone is there.
void no_capture(App&, const std::string&, bool, std::shared_ptr<CaptureChannel> channel,
                std::shared_ptr<std::atomic<bool>>) {
  std::thread([channel] {
    using Kind = CaptureEvent::Kind;
    (void)channel->try_send(boost::system::error_code{},
                            CaptureEvent{Kind::Failed, {}, 0.0f,
                                         "No microphone found. Connect a microphone and select it in settings."});
    (void)channel->try_send(boost::system::error_code{}, CaptureEvent{Kind::Stopped, {}, 0.0f, {}});
  }).detach();
}

Task<std::optional<ServiceResponse>> beast_service_request(App& app, std::string method, std::string path,
                                                           std::string token, std::optional<json> body) {
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "*/*"}, {"Authorization", "Bearer " + token}};
  std::optional<std::string> text;
  if (body) text = dump_compact(*body);
  auto answer = co_await https_request(std::move(method), app.config().api_base_url + path, std::move(headers),
                                       std::move(text), std::chrono::seconds(20));
  if (!answer) co_return std::nullopt;
  co_return ServiceResponse{answer->status, std::move(answer->body)};
}

}  // namespace

DictationServices default_dictation_services() {
  DictationServices s;
  s.access_token = cached_access_token;
  s.start_capture = no_capture;
  s.capture_focus_target = [](App&, const std::string& output) { return FocusTarget{output, nullptr}; };
  s.deliver_text = [](App&, const std::string&, const std::string&, const FocusTarget&) {
    return json{{"inserted", false}, {"copied", false}, {"message", "manual_copy"}};
  };
  s.service_request = beast_service_request;
  return s;
}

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

Result<json> read_service_answer(const ServiceResponse& response) {
  if (response.body.size() > 128000) return fail("The server returned an oversized response.");
  auto value = parse_json_strict(response.body);
  if (!value) return fail("The service returned an unexpected response. Please try again.");
  if (response.status >= 200 && response.status <= 299) return *value;
  if (value->is_object()) {
    const json* chosen = nullptr;
    if (value->contains("error_description")) chosen = &(*value)["error_description"];
    else if (value->contains("error")) chosen = &(*value)["error"];
    if (chosen && chosen->is_string()) return fail(chosen->get<std::string>());
  }
  return fail("The request could not be completed.");
}

}  // namespace talvira
