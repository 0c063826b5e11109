#pragma once
// What another program may ask of the running app: the four dictation requests of the
// command line and one press of a desktop's own key binding. Each travels as one action
// of the application on the session bus, so `gapplication action com.talvira.desktop
// toggle-dictation` asks the same as `talvira-desktop --toggle`.
#include <array>
#include <optional>
#include <string_view>

namespace talvira::remote {

enum class Request { Start, Stop, Toggle, Cancel, Press };

struct RequestName {
  Request request;
  std::string_view option;  // on the command line
  std::string_view action;  // the application action
};

inline constexpr std::array<RequestName, 5> kRequests{{
    {Request::Start, "--start", "start-dictation"},
    {Request::Stop, "--stop", "stop-dictation"},
    {Request::Toggle, "--toggle", "toggle-dictation"},
    {Request::Cancel, "--cancel", "cancel-dictation"},
    {Request::Press, "--press", "shortcut-press"},
}};

constexpr std::optional<Request> request_for_option(std::string_view option) {
  for (const auto& name : kRequests)
    if (name.option == option) return name.request;
  return std::nullopt;
}

constexpr std::optional<Request> request_for_action(std::string_view action) {
  for (const auto& name : kRequests)
    if (name.action == action) return name.request;
  return std::nullopt;
}

constexpr std::string_view action_name(Request request) {
  for (const auto& name : kRequests)
    if (name.request == request) return name.action;
  return {};
}

constexpr std::string_view option_name(Request request) {
  for (const auto& name : kRequests)
    if (name.request == request) return name.option;
  return {};
}

// Only these start the app when it is not running; stopping or cancelling nothing has
// nothing to start for.
constexpr bool starts_app(Request request) { return request != Request::Stop && request != Request::Cancel; }

inline constexpr std::string_view kNotRunning = "Talvira is not running.";

// The press as talvira-desktop-remote sends it: "shortcut-press" with the moment the desktop
// started the command (CLOCK_BOOTTIME, microseconds) as an int64 parameter, so a press that
// reaches a busy app late still counts at the moment the key went down.
inline constexpr std::string_view kTimedPressAction = "shortcut-press-at";

}  // namespace talvira::remote
