#pragma once
// A value behind its own lock. The lock is held only for a copy or a replacement, or for
// the span of `with`, never across network, file or window work.
#include <mutex>
#include <utility>

namespace talvira {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  // For the few places that hold the lock across a longer step (named where they occur).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  T& unsafe_value() { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace talvira
