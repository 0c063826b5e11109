#pragma once
// The clipboard slot: one process-wide lock around the clipboard handle. The handle is
// opened by the first copy that manages to open it and kept until the process ends, so the
// text stays on offer after the copy returns. The clipboard is never read, and what it held
// before is not restored.
#include <chrono>
#include <string>

#include "spine/app.h"

namespace talvira {

// On the main thread (the shell's clipboard lives there). Messages: "Could not access the
// clipboard." once the slot is broken, else "Could not access the clipboard. Your text is
// still available in the app."
Status copy_text_to_clipboard(Shell& shell, const std::string& text);

// The same from any other thread: the copy runs on the main thread and this waits for it,
// at most `limit`; a copy not started by then never runs. Must not be called on the main
// thread.
Status copy_text_to_clipboard_from_task(App& app, const std::string& text,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Empties the slot, for tests that start a new shell in the same process.
void reset_clipboard_slot();

}  // namespace talvira
