#include "output/clipboard.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace talvira {
namespace {

constexpr const char* kBroken = "Could not access the clipboard.";
constexpr const char* kUnavailable = "Could not access the clipboard. Your text is still available in the app.";

struct ClipboardSlot {
  std::mutex mutex;
  // The clipboard was opened; it stays open until the process ends.
  bool open = false;
  // Set when a holder ended abnormally; the slot then refuses every later copy.
  bool broken = false;
};

ClipboardSlot& slot() {
  static ClipboardSlot instance;
  return instance;
}

}  // namespace

Status copy_text_to_clipboard(Shell& shell, const std::string& text) {
  ClipboardSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.broken) return fail(kBroken);
  try {
    if (!s.open) {
      if (!shell.open_clipboard()) return fail(kUnavailable);
      s.open = true;
    }
    if (!shell.set_clipboard_text(text)) return fail(kUnavailable);
    return {};
  } catch (...) {
    s.broken = true;
    return fail(kBroken);
  }
}

void reset_clipboard_slot() {
  ClipboardSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.open = false;
  s.broken = false;
}

Status copy_text_to_clipboard_from_task(App& app, const std::string& text) {
  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  app.post_to_main([&app, text, answer] { answer->set_value(copy_text_to_clipboard(app.shell(), text)); });
  // The main thread never waits on delivery, so this only runs out when the event loop has
  // stopped (the posted copy is then dropped and the promise broken) or is badly stuck.
  try {
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail(kUnavailable);
    return future.get();
  } catch (const std::future_error&) {
    return fail(kUnavailable);
  }
}

}  // namespace talvira
