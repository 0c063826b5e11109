#include "output/clipboard.h"

#include <memory>
#include <mutex>

#include "core/posted_request.h"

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

Status copy_text_to_clipboard_from_task(App& app, const std::string& text, std::chrono::milliseconds limit) {
  // The main thread never waits on delivery, so the limit only runs out when the event loop
  // is badly stuck; the copy is then withdrawn, so the text never lands on the clipboard
  // after the failure was reported. A stopped loop drops the copy unrun.
  PostedRequest<Status> posted;
  app.post_to_main(posted.work([&shell = app.shell(), text] { return copy_text_to_clipboard(shell, text); }));
  auto answer = posted.wait(limit);
  if (!answer) return fail(kUnavailable);
  return std::move(*answer);
}

}  // namespace talvira
