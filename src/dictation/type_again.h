#pragma once
// Typing a history entry again: the type_history_entry command.
//
// The History view lives in the main window, which has the keyboard focus when the user
// asks; typed there, the words would land in the app itself. So, when the output setting
// types, the main window steps aside (hidden, as closing it does) and the text is
// delivered, exactly as a dictation's result is, into the window the desktop focuses next:
// the one the user was in before coming to the app. When the text could not be typed,
// the main window comes back with the sentence.
#include <string>

#include "spine/app.h"

namespace talvira {

// Runtime thread. Fails with the sentence when the text reached neither another window nor
// the clipboard as the output setting asks, and when the history is off or lacks `id`.
Task<Status> type_history_entry(App& app, std::string id);

}  // namespace talvira
