#pragma once
// Threads that no owner joins at quit (the capture thread of each dictation, the chime
// thread while a chime is queued or playing) hold a RunningThread while they work. Quitting
// waits for all of them to let go, within a limit, before the process's exit-time clean-up
// frees libraries those threads may still be inside.
#include <chrono>
#include <memory>

namespace talvira {

class RunningThread {
 public:
  RunningThread();
  ~RunningThread();
  RunningThread(const RunningThread&) = delete;
  RunningThread& operator=(const RunningThread&) = delete;
};

// Taken by whoever starts the work, before the thread exists, and handed to it.
inline std::shared_ptr<RunningThread> running_thread() { return std::make_shared<RunningThread>(); }

// True once no RunningThread is held; false when `limit` passed first.
bool wait_for_running_threads(std::chrono::milliseconds limit);

}  // namespace talvira
