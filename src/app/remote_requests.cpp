/*
 * Keeps requests in arrival order until ready() is called, then maps each to a dictation call or
 * passes a press on with its time.
 */
#include "app/remote_requests.h"

#include "app/windows.h"
#include "dictation/controller.h"

namespace talvira {

RemoteRequests::RemoteRequests(App& app, ShortcutPresses::ReadKeyRepeat read_key_repeat)
    : app_(app), presses_(app, std::move(read_key_repeat)) {}

void RemoteRequests::handle(remote::Request request, std::optional<std::int64_t> pressed_at) {
  if (!ready_) {
    held_.emplace_back(request, pressed_at);
    return;
  }
  run(request, pressed_at);
}

void RemoteRequests::ready() {
  if (ready_) return;
  // Set before the loop, so a request that reaches handle() while the held ones run is not put
  // into held_, which nothing would empty again.
  ready_ = true;
  for (const auto& [request, pressed_at] : std::exchange(held_, {})) run(request, pressed_at);
}

void RemoteRequests::run(remote::Request request, std::optional<std::int64_t> pressed_at) {
  using remote::Request;
  auto start = [this] {
    // Refused as the recording button is: the main window comes forward with the sentence.
    if (auto started = start_dictation(app_); !started) show_refusal(app_, started.error());
  };
  switch (request) {
    case Request::Start:
      start();
      return;
    case Request::Stop:
      stop_dictation(app_);
      return;
    case Request::Toggle:
      if (is_dictation_active(app_)) stop_dictation(app_);
      else start();
      return;
    case Request::Cancel:
      cancel_dictation(app_);
      return;
    case Request::Press:
      // The only request that uses pressed_at; the others ignore it.
      presses_.press(pressed_at);
      return;
  }
}

}  // namespace talvira
