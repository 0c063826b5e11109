/*
 * Opens a recording session while draining microphone events on the same executor, then returns
 * both results together. The spawned attempt and the draining loop share one outcome slot, and the
 * loop ends only when that slot is filled. Capture failure, cancellation and a full buffer raise
 * the stop flag but do not leave the loop early, so a session that opens late is still received
 * and can be closed.
 */
#include "dictation/warm_start.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

namespace talvira {

using boost::system::error_code;

namespace {
constexpr const char* kConnectionAttemptFailed = "This dictation could not finish. Please try again.";
}  // namespace

Task<Result<WarmStart>> warm_start(App& app, std::string token, ActiveDictationHandle active, Settings settings,
                                   CaptureFeed& capture, std::uint64_t allowance_cap, CaptureEventHandlers& handlers) {
  auto executor = co_await asio::this_coro::executor;
  // The smaller limit wins: an allowance of 1000000 keeps 1000000 bytes, one of 5000000 keeps
  // 3840000. With 0, the first audio event already requests the stop.
  const std::uint64_t buffer_limit = std::min(allowance_cap, kWarmBufferMaxBytes);

  // The connection attempt runs beside this loop on the same thread; it leaves its outcome
  // in `attempt` and wakes the loop. It always leaves one: an exception inside it becomes
  // the general failure sentence.
  auto attempt = std::make_shared<std::optional<Result<RecordingSession>>>();
  auto feed = capture.shared_from_this();
  // The values are parameters, not captures, because the temporary lambda is gone before the
  // coroutine finishes, while parameters live in its frame.
  asio::co_spawn(
      executor,
      [](App& app, std::string token, ActiveDictationHandle active, Settings settings,
         std::shared_ptr<std::optional<Result<RecordingSession>>> out,
         std::shared_ptr<CaptureFeed> feed) -> Task<void> {
        try {
          *out = co_await open_recording_session(app, std::move(token), std::move(active), std::move(settings));
        } catch (...) {
          *out = fail(kConnectionAttemptFailed);
        }
        feed->poke();
      }(app, token, active, settings, attempt, std::move(feed)),
      asio::detached);

  std::string warm_buffer;
  bool capture_ended = false;
  std::optional<std::string> capture_failure;
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);

  auto on_capture = [&](CaptureEvent& event) {
    if (std::holds_alternative<CaptureReady>(event)) {
      handlers.on_ready();
    } else if (auto* level = std::get_if<CaptureLevel>(&event)) {
      handlers.on_level(level->value);
    } else if (std::holds_alternative<CaptureStopped>(event)) {
      handlers.on_stopped();
      capture_ended = true;
    } else if (auto* audio = std::get_if<CaptureAudio>(&event)) {
      // After a failure or cancel, late audio must not refill the cleared buffer.
      if (capture_failure || active->cancelled.load()) return;
      if (warm_buffer.size() < buffer_limit) {
        // With 1000 bytes of room, a 1920-byte chunk adds its first 1000 and the rest is dropped.
        std::size_t room = static_cast<std::size_t>(buffer_limit - warm_buffer.size());
        std::size_t n = std::min(room, audio->bytes.size());
        warm_buffer.append(reinterpret_cast<const char*>(audio->bytes.data()), n);
      }
      if (warm_buffer.size() >= buffer_limit) active->stop.exchange(true);
    } else if (auto* failed = std::get_if<CaptureFailed>(&event)) {
      capture_failure = failed->message;
      warm_buffer.clear();
      active->stop.exchange(true);
    }
  };

  // The attempt always finishes (its stages have limits), and this loop waits for it.
  while (!attempt->has_value()) {
    auto event = co_await capture.next(next_tick);
    // A feed can end without a stopped event; then only the flag is set and on_stopped is not
    // called.
    if (event) on_capture(*event);
    else if (capture.ended()) capture_ended = true;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      // After a delay the ticks are not made up: due at 100 ms but handled at 150, the next is due
      // at 150, not 120.
      next_tick = std::max(next_tick + std::chrono::milliseconds(20), now);
      if (active->cancelled.load()) {
        active->stop.exchange(true);
        warm_buffer.clear();
      }
    }
  }

  Result<RecordingSession> outcome = std::move(**attempt);
  if (capture_failure) {
    // The caller receives only the failure, so an opened stream has to be closed here.
    if (outcome) outcome->stream->close();
    co_return fail(*capture_failure);
  }
  if (active->cancelled.load()) {
    if (outcome) outcome->stream->close();
    co_return fail("Recording cancelled. No audio time was used.");
  }
  if (!outcome) co_return fail(outcome.error());
  co_return WarmStart{std::move(*outcome), std::move(warm_buffer), capture_ended};
}

}  // namespace talvira
