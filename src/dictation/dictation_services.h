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

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/app.h"

namespace talvira {

// One item from the capture thread to the dictation task.
struct CaptureEvent {
  enum class Kind { Ready, Audio, Level, Failed, Stopped };
  Kind kind = Kind::Stopped;
  std::string audio;    // Audio: converted bytes, a whole number of 16-bit samples
  float level = 0.0f;   // Level: the block's peak, full scale 1.0
  std::string message;  // Failed: the sentence for the user
};

// Bounded to 256 events; the capture thread sends, the dictation task receives.
using CaptureChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CaptureEvent)>;
inline constexpr std::size_t capture_channel_capacity = 256;

// The window that had the focus at start and what delivery needs to find it again.
struct FocusTarget {
  std::string output;
  json details = nullptr;
};

struct ServiceResponse {
  unsigned status = 0;
  std::string body;
};

struct DictationServices {
  // A current access token, or the sentence that explains why there is none.
  std::function<Task<Result<std::string>>(App&)> access_token;
  // Starts the capture thread: microphone name, sounds, the channel's sending side and the
  // shared stop flag. Returns at once.
  std::function<void(App&, const std::string& microphone, bool sounds, std::shared_ptr<CaptureChannel>,
                     std::shared_ptr<std::atomic<bool>> stop_requested)>
      start_capture;
  std::function<FocusTarget(App&, const std::string& output)> capture_focus_target;
  // Blocking; runs on the blocking pool. Returns the delivery object.
  std::function<json(App&, const std::string& text, const std::string& output, const FocusTarget&)> deliver_text;
  // One service request under api_base_url with the bearer header; nothing when it could
  // not be sent or no response arrived.
  std::function<Task<std::optional<ServiceResponse>>(App&, std::string method, std::string path,
                                                      std::string token, std::optional<json> body)>
      service_request;
};

// The services for `app` (the defaults until replaced).
DictationServices& dictation_services(App& app);
void set_dictation_services(App& app, DictationServices services);
DictationServices default_dictation_services();

// Turns a service answer into its JSON value, or the sentence for the user.
Result<json> read_service_answer(const ServiceResponse& response);

}  // namespace talvira
