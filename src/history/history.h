#pragma once
// The history of finished dictations as the app uses it: kept only while the user's
// `history` setting is on, in $XDG_DATA_HOME (or ~/.local/share)/talvira-desktop.
//
// Each App has one serial queue that owns the store: every read and write runs on the
// runtime's blocking pool, one at a time and in the order it was asked for, so SQLite never
// runs on the main thread and a deletion the user asked for is never overtaken by a later
// write. The store is opened on first use and kept open until the history is turned off.
// What goes wrong with the file itself (it cannot be opened, it was damaged and set aside)
// reaches the pages as the event "history-state" {"problem": sentence}.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "history/history_store.h"
#include "spine/app.h"

namespace talvira {

struct FinishedDictation {
  std::string text;
  std::int64_t duration_ms = 0;
  std::string service;  // the `service` setting the dictation ran with
  std::string outcome;  // history_outcome()
  // The words as transcribed when a language model tidied them into `text`; else empty.
  std::string heard;
};

// The outcome word for a delivery object {"inserted", "copied", "message"}: "typed" when
// the text was typed, else "copied" when it is on the clipboard, "shown" when it waits in
// the app by the user's choice (manual copy, a recovered result), else "failed" (it reached
// no other window; the app still shows it).
std::string history_outcome(const json& delivery);

// Keeps a finished dictation when the history is on. Any thread; returns at once and never
// throws: the dictation goes on whatever the store does.
void record_dictation(App& app, FinishedDictation dictation);

// The search_history command: [] while the history is off; entries as history_entry_json.
Task<Result<json>> search_history(App& app, std::string query, int limit);
// Nothing to do while the history is off.
Task<Status> delete_history_entry(App& app, std::string id);
Task<Status> clear_history(App& app);
// The entry with `id`, if the history is on and holds it.
Task<Result<std::optional<HistoryEntry>>> find_history_entry(App& app, std::string id);

// After the user turned the history off: closes the store and deletes its files, after
// the work already queued. Any thread; returns at once.
void forget_history(App& app);

// After the user shortened `history_days`: removes what is now too old, after the work
// already queued. Any thread; returns at once.
void trim_history(App& app);

// The folder that holds history.sqlite3.
Result<std::filesystem::path> history_folder(App& app);
// Puts the history of `app` in `folder` from now on, with a queue of its own; tests call
// it right after building the app.
void set_history_folder(App& app, std::filesystem::path folder);

// The entry as the pages get it; "heard" only when the entry has it.
json history_entry_json(const HistoryEntry& entry);

}  // namespace talvira
