#pragma once
// The desktop clipboard through GTK. Main (GTK) thread only; the shell forwards its
// clipboard operations here.
#include <string>

namespace talvira {

// False when there is no display with a CLIPBOARD selection to reach.
bool gtk_clipboard_open();
// Offers `text` as plain UTF-8 text on the CLIPBOARD selection. The text stays on offer
// until it is replaced or the process ends; nothing waits for another application.
bool gtk_clipboard_set_text(const std::string& text);

}  // namespace talvira
