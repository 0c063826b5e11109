#pragma once
// A mutex that a coroutine may hold across network waits (the sign-in session). Waiters
// suspend instead of blocking the runtime thread; code that must never wait only tries it.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime.h"

namespace talvira {

class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  Task<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

  // Never waits: an empty guard when someone else holds the mutex.
  Guard try_lock() {
    if (slot_.try_send(boost::system::error_code{})) return Guard(this);
    return Guard();
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace talvira
