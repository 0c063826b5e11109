#pragma once
// Hands capture events from the capture channel to the dictation task one at a time. A
// pump coroutine receives from the channel and never has its receive cancelled (a
// cancelled channel receive can make later sends from the microphone fail in this Asio
// version); the task waits on a timer that the pump cancels to wake it. At most one event
// sits here besides the channel's 256, so backpressure still reaches the microphone.
// Lives on the runtime thread for one session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "dictation/dictation_services.h"

namespace talvira {

class CaptureFeed : public std::enable_shared_from_this<CaptureFeed> {
 public:
  CaptureFeed(const asio::any_io_executor& executor, std::shared_ptr<CaptureChannel> channel)
      : channel_(std::move(channel)), wake_(executor), consumed_(executor) {}

  void start() { asio::co_spawn(wake_.get_executor(), pump(shared_from_this()), asio::detached); }

  // The next event, or nothing when `until` passed, the feed was poked, or the channel ended.
  Task<std::optional<CaptureEvent>> next(std::chrono::steady_clock::time_point until) {
    if (!slot_ && std::chrono::steady_clock::now() < until && !poked_) {
      wake_.expires_at(until);
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    poked_ = false;
    if (!slot_) co_return std::nullopt;
    std::optional<CaptureEvent> event = std::move(slot_);
    slot_.reset();
    consumed_.cancel();
    co_return event;
  }

  // Wakes a waiting `next` (the connection attempt has finished).
  void poke() {
    poked_ = true;
    wake_.cancel();
  }
  bool ended() const { return ended_ && !slot_; }

  // Ends the pump; a capture thread still sending finds the channel closed.
  void stop() {
    stopped_ = true;
    channel_->close();
    consumed_.cancel();
  }

 private:
  static Task<void> pump(std::shared_ptr<CaptureFeed> self) {
    while (!self->stopped_) {
      auto [ec, event] = co_await self->channel_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->ended_ = true;
        self->wake_.cancel();
        co_return;
      }
      self->slot_ = std::move(event);
      self->wake_.cancel();
      while (self->slot_ && !self->stopped_) {
        self->consumed_.expires_at(std::chrono::steady_clock::time_point::max());
        auto [wait_error] = co_await self->consumed_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)wait_error;
      }
    }
  }

  std::shared_ptr<CaptureChannel> channel_;
  asio::steady_timer wake_;
  asio::steady_timer consumed_;
  std::optional<CaptureEvent> slot_;
  bool ended_ = false;
  bool stopped_ = false;
  bool poked_ = false;
};

}  // namespace talvira
