#pragma once
// Work handed to another thread (the main thread, the X thread) by a waiter that gives up
// after a time limit. Giving up withdraws the work: work that has not started by then never
// runs, and work that was already running hands its result to `undo` instead of the waiter,
// so nothing the waiter reported as failed takes effect later.
//
// One request per piece of work. The work object may be run on the owning thread or
// dropped unrun (a stopped event loop); either way the waiter wakes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace talvira {

template <class R>
class PostedRequest {
 public:
  PostedRequest() : state_(std::make_shared<State>()) {}

  // What to post. Runs `fn` unless the waiter has given up; when the waiter gives up while
  // `fn` runs, its result goes to `undo` (on the owning thread) and is dropped.
  std::function<void()> work(std::function<R()> fn, std::function<void(R&)> undo = {}) {
    auto runner = std::make_shared<Runner>(state_, std::move(fn), std::move(undo));
    return [runner] { runner->run(); };
  }

  // The result, or nothing when `limit` passed (the work is withdrawn) or the work was
  // dropped without running.
  std::optional<R> wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->result.has_value() || state_->dropped; });
    if (!state_->result) state_->withdrawn = true;
    return std::move(state_->result);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool withdrawn = false;
    bool dropped = false;
    std::optional<R> result;
  };

  // Shared by every copy of the posted function; its end without a run means "dropped".
  struct Runner {
    Runner(std::shared_ptr<State> state, std::function<R()> fn, std::function<void(R&)> undo)
        : state(std::move(state)), fn(std::move(fn)), undo(std::move(undo)) {}
    ~Runner() {
      if (ran) return;
      std::lock_guard lock(state->mutex);
      state->dropped = true;
      state->changed.notify_all();
    }
    void run() {
      if (ran) return;
      ran = true;
      {
        std::lock_guard lock(state->mutex);
        if (state->withdrawn) return;
      }
      R value = fn();
      std::unique_lock lock(state->mutex);
      if (state->withdrawn) {
        lock.unlock();
        if (undo) undo(value);
        return;
      }
      state->result = std::move(value);
      state->changed.notify_all();
    }

    std::shared_ptr<State> state;
    std::function<R()> fn;
    std::function<void(R&)> undo;
    bool ran = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace talvira
