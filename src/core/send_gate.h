#pragma once
// Threads of their own (the portal's, the microphone's, the consent wait) hand events to
// tasks through channels. Shutting an io_context down destroys the tasks still waiting on
// those channels without taking the channels' locks, so a send from such a thread at that
// moment would complete a wait that is being destroyed. Every such send goes through the
// context's gate, which the runtime closes before it shuts its context down: a send then
// either finished before or never happens.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <shared_mutex>
#include <utility>

namespace talvira {

class SendGate : public boost::asio::execution_context::service {
 public:
  using key_type = SendGate;
  static inline boost::asio::execution_context::id id;

  explicit SendGate(boost::asio::execution_context& context) : service(context) {}

  // Runs `send` unless the gate is closed; false when it did not run.
  template <class F>
  bool pass(F&& send) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    std::forward<F>(send)();
    return true;
  }

  // Waits for the sends in progress; later ones are dropped.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }

 private:
  void shutdown() override { close(); }

  std::shared_mutex mutex_;
  bool closed_ = false;
};

// The gate of the context that `executor` (or an object with get_executor()) runs on.
template <class Executor>
SendGate& send_gate(const Executor& executor) {
  return boost::asio::use_service<SendGate>(boost::asio::query(executor, boost::asio::execution::context));
}

// Runs `send` (which touches a channel of `executor`'s context) from another thread,
// unless that context is shutting down. False when it did not run.
template <class Executor, class F>
bool send_from_thread(const Executor& executor, F&& send) {
  return send_gate(executor).pass(std::forward<F>(send));
}

}  // namespace talvira
