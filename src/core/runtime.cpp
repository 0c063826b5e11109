#include "core/runtime.h"

#include <pthread.h>

namespace talvira {

Runtime::Runtime(unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "runtime");
    io_.run();
  });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.stop();
  pool_.join();
  io_.shutdown();
}

}  // namespace talvira
