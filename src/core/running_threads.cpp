/*
 * Counts the live RunningThread objects in one process-wide ledger, so that quitting can sleep
 * until the count reaches zero or a time limit passes.
 */
#include "core/running_threads.h"

#include <condition_variable>
#include <mutex>

namespace talvira {
namespace {

struct Ledger {
  std::mutex mutex;
  std::condition_variable idle;
  unsigned count = 0;
};

// Never destroyed: threads may let go during the process's exit.
Ledger& ledger() {
  static auto* instance = new Ledger();
  return *instance;
}

}  // namespace

RunningThread::RunningThread() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  ++l.count;
}

RunningThread::~RunningThread() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  if (--l.count == 0) l.idle.notify_all();
}

bool wait_for_running_threads(std::chrono::milliseconds limit) {
  Ledger& l = ledger();
  std::unique_lock lock(l.mutex);
  // The count is tested before sleeping, so zero returns true at once, whatever the limit.
  return l.idle.wait_for(lock, limit, [&] { return l.count == 0; });
}

}  // namespace talvira
