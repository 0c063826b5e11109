#pragma once
// The shared record of the running dictation, created by start_dictation (or a recovery)
// and dropped when the last of the command, the dictation task and the capture thread lets
// go. The flags are written with atomic swaps and read without locks.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace talvira {

struct ActiveDictation {
  std::string request_id;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // Held by the capture thread as well: it ends the recording when this turns true.
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  // Raised just before "finish" is sent: from then on a failure keeps the pending result.
  std::atomic<bool> submitted{false};
};

using ActiveDictationHandle = std::shared_ptr<ActiveDictation>;

// The stop flag as a cell of its own that shares the record's lifetime.
inline std::shared_ptr<std::atomic<bool>> stop_cell(const ActiveDictationHandle& active) {
  return std::shared_ptr<std::atomic<bool>>(active, &active->stop);
}

}  // namespace talvira
