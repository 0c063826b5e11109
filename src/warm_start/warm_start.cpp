/*
 * Keeps the audio captured while the recording session is still being opened, so that the first
 * words are not lost. One coroutine opens the session while a loop takes capture events, watches
 * for cancellation and waits for the outcome. The loop ends only once that outcome exists, even
 * after a cancel or a capture failure, so that a session opened too late can still be closed. The
 * caller then gets the session with the buffered audio, or one error.
 */
#include "warm_start/warm_start.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

namespace talvira {

using boost::system::error_code;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

Task<Result<WarmStart>> warm_start(App& app, std::string token, ActiveDictationHandle active, Settings settings,
                                   CaptureChannel& capture, std::uint64_t allowance_cap,
                                   CaptureEventHandlers& handlers) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t buffer_limit = std::min(allowance_cap, warm_buffer_max_bytes);

  // The connection attempt runs beside this loop on the same thread; it reports once
  // through `attempt_done` and leaves its outcome in `attempt`.
  auto attempt = std::make_shared<std::optional<Result<RecordingSession>>>();
  // Room for one signal lets the attempt report while the loop is busy with an event. Shared
  // ownership keeps the channel and the outcome alive for whichever coroutine ends last.
  auto attempt_done = std::make_shared<asio::experimental::channel<void(error_code)>>(executor, 1);
  // The lambda captures nothing: the coroutine outlives the lambda object, so what it needs
  // travels as parameters, which live in its own frame.
  asio::co_spawn(
      executor,
      [](App& app, std::string token, ActiveDictationHandle active, Settings settings,
         std::shared_ptr<std::optional<Result<RecordingSession>>> out,
         std::shared_ptr<asio::experimental::channel<void(error_code)>> done) -> Task<void> {
        *out = co_await open_recording_session(app, std::move(token), std::move(active), std::move(settings));
        // Only a wake-up: the loop also looks at `out` on every tick, so a signal that
        // cannot be queued is never lost.
        (void)done->try_send(error_code{});
      }(app, token, active, settings, attempt, attempt_done),
      asio::detached);

  std::string warm_buffer;
  bool capture_ended = false;
  std::optional<std::string> capture_failure;
  asio::steady_timer tick(executor);
  // Deadlines advance from the previous deadline, not from the current time. Otherwise audio
  // events arriving less than 20 ms apart would keep pushing the tick back, and a cancel would go
  // unnoticed.
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);

  auto on_capture = [&](const CaptureEvent& event) {
    using Kind = CaptureEvent::Kind;
    switch (event.kind) {
      case Kind::Ready: handlers.on_ready(); break;
      case Kind::Level: handlers.on_level(event.level); break;
      case Kind::Stopped:
        handlers.on_stopped();
        capture_ended = true;
        break;
      case Kind::Audio:
        if (capture_failure || active->cancelled.load()) break;
        if (warm_buffer.size() < buffer_limit) {
          // With a limit of 1000 bytes, 900 held and 300 arriving, room is 100: the first 100
          // bytes are kept, the other 200 dropped, and the full buffer then requests the stop.
          std::size_t room = static_cast<std::size_t>(buffer_limit - warm_buffer.size());
          warm_buffer.append(event.audio, 0, std::min(room, event.audio.size()));
        }
        if (warm_buffer.size() >= buffer_limit) active->stop.exchange(true);
        break;
      case Kind::Failed:
        capture_failure = event.message;
        warm_buffer.clear();
        active->stop.exchange(true);
        break;
    }
  };

  for (bool finished = false; !finished;) {
    tick.expires_at(next_tick);
    // An ended capture is left out of the wait, since receiving from a closed channel completes at
    // once and would make this loop spin.
    if (capture_ended) {
      auto [order, done_error, tick_error] =
          co_await make_parallel_group(attempt_done->async_receive(asio::deferred), tick.async_wait(asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      if (!done_error || attempt->has_value()) finished = true;
      if (!tick_error) {
        next_tick += std::chrono::milliseconds(20);
        if (active->cancelled.load()) {
          active->stop.exchange(true);
          warm_buffer.clear();
        }
      }
      continue;
    }
    // A receive that lost the race fails with one of the two cancellation codes tested below and
    // the channel stays in use; another error means it has ended.
    auto [order, capture_error, event, done_error, tick_error] =
        co_await make_parallel_group(capture.async_receive(asio::deferred), attempt_done->async_receive(asio::deferred),
                                     tick.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Every branch that completed is taken, so an event that arrived together with the
    // winner is never lost.
    if (!capture_error) {
      on_capture(event);
    } else if (capture_error != asio::error::operation_aborted &&
               capture_error != asio::experimental::error::channel_cancelled) {
      capture_ended = true;  // the channel ended
    }
    if (!tick_error) {
      next_tick += std::chrono::milliseconds(20);
      if (active->cancelled.load()) {
        active->stop.exchange(true);
        warm_buffer.clear();
      }
    }
    if (!done_error || attempt->has_value()) finished = true;
  }

  // The outcome is set by now, because the wake-up is sent only after it is stored.
  Result<RecordingSession> outcome = std::move(**attempt);
  if (capture_failure) {
    if (outcome) outcome->stream->close();
    co_return fail(*capture_failure);
  }
  // Looked at once more, as a cancel may have come after the last tick.
  if (active->cancelled.load()) {
    if (outcome) outcome->stream->close();
    co_return fail("Recording cancelled. No audio time was used.");
  }
  if (!outcome) co_return fail(outcome.error());
  co_return WarmStart{std::move(*outcome), std::move(warm_buffer), capture_ended};
}

}  // namespace talvira
