#pragma once
// Helpers for the headless GNOME desktop of `scripts/test-env --wayland`: GDK on the fake
// main thread, foot as a typing target, and the portal's consent dialog answered the way
// a user would (tests/support/answer_portal_dialog.py through mutter).
#include <filesystem>
#include <string>

#include "core/result.h"
#include "support/fake_shell.h"

namespace talvira::testing {

// Initialises GTK on the harness's main thread and dispatches the seat's first events
// (the keymap among them). False without a display.
bool start_gtk_on_main(Harness& h);

// Wayland typing with an in-memory token store and the desktop's real keymap, then
// request_insertion_permission with the dialog answered. The command's answer.
Result<json> allow_typing_through_dialog(Harness& h);

// foot running `cat` into `output`, with the keyboard focus; stopped by the destructor.
class Foot {
 public:
  explicit Foot(std::filesystem::path output);
  ~Foot();
  Foot(const Foot&) = delete;
  Foot& operator=(const Foot&) = delete;
  // What foot received so far.
  std::string received() const;

 private:
  std::filesystem::path output_;
  int pid_ = -1;
};

}  // namespace talvira::testing
