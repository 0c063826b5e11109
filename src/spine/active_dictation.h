#pragma once
// The shared record of the running dictation, created by start_dictation (or a recovery)
// and dropped when the last of the command, the dictation task and the capture thread lets
// go. The flags are written with atomic swaps and read without locks.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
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
  // When the recording ended (steady-clock ticks; 0 until then). Written once, by the
  // dictation task; delivery measures from it how late the result came.
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};

  void mark_stopped() {
    std::chrono::steady_clock::rep none = 0;
    stopped_at.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::optional<std::chrono::steady_clock::time_point> stopped_time() const {
    const auto ticks = stopped_at.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
  }
};

using ActiveDictationHandle = std::shared_ptr<ActiveDictation>;

// The stop flag as a cell of its own that shares the record's lifetime.
inline std::shared_ptr<std::atomic<bool>> stop_cell(const ActiveDictationHandle& active) {
  return std::shared_ptr<std::atomic<bool>>(active, &active->stop);
}

}  // namespace talvira
