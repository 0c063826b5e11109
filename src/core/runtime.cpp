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
    // Its threads stay inside their calls until the process ends and then post their
    // completions to the context: both are kept, reachable and never destroyed
    // (destroying a pool joins its threads).
    struct Abandoned {
      std::unique_ptr<asio::thread_pool> pool;
      std::unique_ptr<Context> io;
    };
    static std::mutex abandoned_mutex;
    static auto* abandoned = new std::vector<Abandoned>();
    std::lock_guard lock(abandoned_mutex);
    abandoned->push_back(Abandoned{std::move(pool_), std::move(io_)});
  }
  return pool_free;
}

}  // namespace talvira
