#pragma once
// What a dictation needs from the rest of the program, gathered in one place: the access
// token, the microphone, text delivery and the service requests. Each has a default that
// calls the owning module; tests replace single entries to script the outside world.
// Set before dictations run (tests do it right after the harness is built).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "core/http_client.h"
#include "output/delivery.h"
#include "spine/app.h"

namespace talvira {

struct DictationServices {
  // A current access token, or the sentence that explains why there is none.
  std::function<Task<Result<std::string>>(App&)> access_token;
  // Starts the capture thread: microphone name, sounds, the channel's sending side and the
  // shared stop flag. Returns at once.
  std::function<void(App&, const std::string& microphone, bool sounds, CaptureChannelPtr, StopCell stop_requested)>
      start_capture;
  std::function<FocusTarget(App&, const std::string& output)> capture_focus_target;
  // Blocking; runs on the blocking pool. Returns the delivery object.
  std::function<json(App&, const std::string& text, const std::string& output, const FocusTarget&)> deliver_text;
  // One service request under api_base_url with the bearer header.
  std::function<Task<HttpResponse>(App&, std::string method, std::string path, std::string token,
                                   std::optional<json> body)>
      service_request;
  // Pauses the playing media players as the recording starts; returns at once with the
  // action that resumes them when the dictation ends.
  std::function<std::function<void()>(App&)> pause_media;
};

// The services for `app` (the defaults until replaced).
DictationServices& dictation_services(App& app);
void set_dictation_services(App& app, DictationServices services);
DictationServices default_dictation_services();

}  // namespace talvira
