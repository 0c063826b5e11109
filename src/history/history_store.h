#pragma once
// The history of finished dictations on this computer: one SQLite database
// (history.sqlite3, WAL journal) in the app's data folder, with a full-text index of the
// words kept in step with the entries by triggers.
//
// A HistoryStore is one open connection and is not safe to share between threads: its
// owner (history/history.cpp) uses it from one blocking call at a time. Every call blocks
// on the disk, so none runs on the main thread. The SQLite headers stay in the .cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvira {

struct HistoryEntry {
  std::string id;  // assigned by the store when it is added
  std::string text;
  std::chrono::system_clock::time_point time;
  std::int64_t duration_ms = 0;
  std::string service;  // "talvira" or "local"
  std::string outcome;  // "typed", "copied", "shown" or "failed"
  // The words as transcribed, when they differ from `text` (a language model tidied
  // them); empty otherwise. Searches look at `text` only.
  std::string heard;
};

inline constexpr const char* kHistoryFileName = "history.sqlite3";
inline constexpr int kHistorySearchLimit = 500;

class HistoryStore {
 public:
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens `folder`/history.sqlite3, creating the folder (0700) and the file (0600) when
  // missing. A file that is not a database or fails the integrity check is renamed
  // history.sqlite3.corrupt-<UTC time> together with its -wal and -shm files, and a fresh
  // one takes its place; `set_aside()` then names the renamed file.
  static Result<std::unique_ptr<HistoryStore>> open(const std::filesystem::path& folder);

  // Adds `entry` (its id is assigned and written back) in one transaction.
  Status add(HistoryEntry& entry);
  // Newest first (the order they were added), at most `limit` (clamped to 1–500). The
  // query's words are matched as whole words, the last one also as the start of a word;
  // no input is read as search syntax. An empty query lists the newest.
  Result<std::vector<HistoryEntry>> search(std::string_view query, int limit);
  Result<std::optional<HistoryEntry>> find(std::string_view id);
  // Whatever removes entries takes their words out of every file of the folder (the
  // database, its journal, the index), not only out of the listing.
  Status remove(std::string_view id);
  // Also deletes the damaged copies set aside earlier, which hold older entries.
  Status clear();
  // Entries older than `cutoff`, and the damaged copies set aside that last changed before
  // it (nothing in them is newer).
  Status remove_older_than(std::chrono::system_clock::time_point cutoff);

  // Where a damaged file was moved on the latest open or call; read once, then cleared.
  std::optional<std::filesystem::path> take_set_aside();

  struct Connection;

 private:
  HistoryStore(std::filesystem::path folder, std::unique_ptr<Connection> connection);
  // Runs `step`; when it meets a damaged file, sets the file aside, opens a fresh one and
  // runs `step` once more on it.
  template <class F>
  auto with_recovery(F step) -> decltype(step());

  std::filesystem::path folder_;
  std::unique_ptr<Connection> connection_;
  std::optional<std::filesystem::path> set_aside_;
};

// The FTS5 expression for the user's search words: each word a quoted phrase, the last
// one a prefix; nothing when no word remains. Exposed for the tests.
std::string history_match_expression(std::string_view query);

// `time` as RFC 3339 in UTC with seconds ("2026-05-04T09:30:00Z").
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// Deletes the database of `folder` with its -wal and -shm files and any damaged copies set
// aside; a missing file is fine.
Status delete_history_files(const std::filesystem::path& folder);

}  // namespace talvira
