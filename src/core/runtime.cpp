#include "core/runtime.h"

#include <pthread.h>

#include <vector>

#include "core/send_gate.h"

namespace talvira {

Runtime::Runtime(unsigned blocking_threads)
    : work_(asio::make_work_guard(*io_)), pool_(std::make_unique<asio::thread_pool>(blocking_threads)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "runtime");
    io_->run();
  });
}

Runtime::~Runtime() { stop(); }

// A pool that stop() gave up on: its threads stay inside their calls until they return
// and then post their completions to the context, so both are kept, reachable and never
// destroyed (destroying the context would destroy the suspended tasks in those
// completions, which refer to what no longer exists).
struct Runtime::Abandoned {
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<Context> io;
  std::shared_ptr<Busy> busy;
  bool joined = false;
};

std::mutex& Runtime::abandoned_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::vector<Runtime::Abandoned>& Runtime::abandoned() {
  static auto* list = new std::vector<Abandoned>();
  return *list;
}

bool Runtime::join_abandoned(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard lock(abandoned_mutex());
  bool all = true;
  for (Abandoned& a : abandoned()) {
    if (a.joined) continue;
    std::unique_lock busy_lock(a.busy->mutex);
    if (!a.busy->idle.wait_until(busy_lock, deadline, [&] { return a.busy->count == 0; })) {
      all = false;
      continue;
    }
    busy_lock.unlock();
    a.pool->join();
    a.joined = true;
  }
  return all;
}

bool Runtime::stop(std::chrono::milliseconds blocking_limit) {
  if (stopped_) return true;
  stopped_ = true;
  work_.reset();
  io_->stop();
  if (thread_.joinable()) thread_.join();
  // Blocking work not yet started is dropped; work in progress gets its limit.
  pool_->stop();
  bool pool_free = false;
  {
    std::unique_lock lock(busy_->mutex);
    pool_free = busy_->idle.wait_for(lock, blocking_limit, [this] { return busy_->count == 0; });
  }
  // Threads of their own stop handing events to tasks before the tasks are destroyed.
  send_gate(io_->get_executor()).close();
  if (pool_free) {
    pool_->join();
    io_->shutdown();
  } else {
    io_->shutdown();
    std::lock_guard lock(abandoned_mutex());
    abandoned().push_back(Abandoned{std::move(pool_), std::move(io_), busy_});
  }
  return pool_free;
}

}  // namespace talvira
