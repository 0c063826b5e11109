#pragma once
// Messages that arrive on the recording stream while the audio is still being sent, before
// "finish". A service sends the result only after "finish", so nothing before it is the
// outcome; what the session keeps of these messages is bounded, however many arrive and
// however large: the newest words recognised so far and whether the stream has ended.
// Lives on the dictation task for one recording session.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/websocket_client.h"
#include "spine/app.h"

namespace talvira {

// The longest words recognised so far that reach the pages, in bytes; a longer partial
// shows its end.
inline constexpr std::size_t kPartialLimitBytes = 8192;
// The words recognised so far reach the pages at most this often.
inline constexpr std::chrono::milliseconds kPartialInterval{250};

class EarlyMessages {
 public:
  explicit EarlyMessages(App& app) : app_(app) {}

  // Takes every message the stream holds now. The words recognised so far go to the pages
  // when they changed, at most once per kPartialInterval (newer words wait for the next
  // take); pings are answered by the stream itself; the end of the stream is remembered
  // for the wait after "finish". Everything else, results among it, is dropped. The session
  // takes once more right before it sends "finish", so nothing that came before "finish"
  // is read as the result.
  void take(WebSocketConnection& stream, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // After "finish": the end of the stream when it came early, otherwise whatever the stream
  // has next.
  Task<std::optional<StreamMessage>> next(WebSocketConnection& stream, std::chrono::milliseconds wait);

  // The bytes of message text this object holds.
  std::size_t kept_bytes() const { return shown_.size() + (waiting_ ? waiting_->size() : 0); }

 private:
  void take_partial(const json& message);
  void show_waiting(std::chrono::steady_clock::time_point now);

  App& app_;
  std::string shown_;                   // the words the pages show
  std::optional<std::string> waiting_;  // newer words, held back by the interval
  std::optional<std::chrono::steady_clock::time_point> shown_at_;
  bool ended_ = false;
  bool told_of_dropped_ = false;
};

}  // namespace talvira
