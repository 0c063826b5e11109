#include "dictation/type_again.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dictation/controller.h"
#include "dictation/dictation_services.h"
#include "history/history.h"
#include "output/delivery.h"
#include "spine/presentation.h"

namespace talvira {
namespace {

constexpr const char* kHistoryOff = "The history is turned off.";
constexpr const char* kEntryGone = "This entry is no longer in the history.";
constexpr const char* kManualOutput =
    "Your output setting keeps results in the app for copying by hand. Use Copy instead.";
constexpr const char* kDictationRunning = "Finish your dictation before typing an entry again.";
constexpr const char* kCopiedInstead =
    "The text could not be typed there, so it is on the clipboard. Paste it where you want it.";

// How long the desktop gets to hand the focus to another window once the main window is
// hidden.
constexpr auto kFocusWait = std::chrono::milliseconds(1500);
constexpr auto kFocusPoll = std::chrono::milliseconds(50);

bool wants_typing(const std::string& output) { return output == "insert" || output == "both"; }

std::string not_delivered_sentence(const json& delivery) {
  const json message = delivery.value("message", json());
  if (message == "focus_changed" || message == "late_result")
    return "No other window had the focus, so nothing was typed. Click into the window for the text and try again, "
           "or use Copy.";
  if (message == "clipboard_required")
    return "Typing into other windows is not allowed on this desktop yet, so nothing was typed. Use Copy instead.";
  if (message == "clipboard_failed") return "The text could not be put on the clipboard.";
  return "The text could not be typed. Use Copy instead.";
}

// Whether the focus has left the app for a window the text may go to.
bool focus_elsewhere(App& app, const FocusTarget& target) {
  if (target.main_window_focused || app.shell().is_window_active("overlay")) return false;
  return is_wayland_session() || target.window.has_value();
}

}  // namespace

Task<Status> type_history_entry(App& app, std::string id) {
  if (!app.state().settings.get().history) co_return fail(kHistoryOff);
  auto found = co_await find_history_entry(app, std::move(id));
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(kEntryGone);
  const std::string text = (*found)->text;
  const std::string output = app.state().settings.get().output;
  if (output == "manual") co_return fail(kManualOutput);
  if (is_dictation_active(app)) co_return fail(kDictationRunning);

  DictationServices services = dictation_services(app);
  FocusTarget target = services.capture_focus_target(app, output);
  bool stepped_aside = false;
  if (wants_typing(output) && !focus_elsewhere(app, target)) {
    app.post_to_main([&app] { app.shell().hide_window("main"); });
    stepped_aside = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + kFocusWait;
    do {
      timer.expires_after(kFocusPoll);
      co_await timer.async_wait(asio::use_awaitable);
      target = services.capture_focus_target(app, output);
    } while (!focus_elsewhere(app, target) && std::chrono::steady_clock::now() < give_up);
  }
  // On Wayland the text may be typed only right after this moment, as after a recording's
  // stop: later the user may have moved on.
  target.recording_stopped_at = std::chrono::steady_clock::now();
  // Named before the wait: a temporary lambda inside co_await is mishandled by g++ 12.
  auto deliver_job = [&app, deliver = services.deliver_text, text, output, target] {
    return deliver(app, text, output, target);
  };
  json delivery = co_await app.runtime().run_blocking(std::move(deliver_job));

  if (delivery.value("inserted", false) == true) co_return Status{};
  const bool copied = delivery.value("copied", false) == true;
  if (copied && !wants_typing(output)) co_return Status{};
  // Not typed: the app comes back so the user sees why (and that the text may be pasted).
  if (stepped_aside) app.post_to_main([&app] { show_main_window(app); });
  if (copied) co_return fail(kCopiedInstead);
  co_return fail(not_delivered_sentence(delivery));
}

}  // namespace talvira
