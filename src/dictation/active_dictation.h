#pragma once
// The shared record of the running dictation, created by start_dictation and dropped when
// the dictation task ends.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace talvira {

struct ActiveDictation {
  std::string request_id;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> submitted{false};
};

using ActiveDictationHandle = std::shared_ptr<ActiveDictation>;

}  // namespace talvira
