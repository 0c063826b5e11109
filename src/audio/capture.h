#pragma once
// Microphone capture: one plain capture thread per dictation opens the chosen input device,
// converts every block to 16 kHz mono s16le and reports to the dictation task as events on a
// bounded channel.
//
// Lifetime and threads:
// - The recording session creates the channel (`make_capture_channel`, on the runtime's
//   executor) and calls `start_capture`, which starts the capture thread and returns at once.
//   The thread holds the channel, the stop cell and the audio host until it ends; `Stopped`
//   is always its last event, also after a failure, and it never closes the channel. The
//   thread may release the channel just after Stopped, so the io_context behind the channel
//   must outlive it: at exit, let a cancelled capture reach Stopped before the runtime goes.
// - The device's callback thread only tries to queue (never waits); when the channel is full
//   the recording is stopped and reported as fallen behind. The capture thread's own sends
//   wait for room.
// - The receiving side reads with `receive_capture_event` (or `async_receive` directly,
//   together with timers through the awaitable operators) on the runtime. When it stops
//   reading for good it closes the channel: the capture side then drops what it would still
//   send, and a running recording ends as fallen behind at its next block, so also set the
//   stop cell.
// - Order: Ready comes first. Ready is sent right after the stream started; audio a device
//   delivered before that is held and sent as soon as Ready has gone out, whether or not
//   another block follows.
// - The stop cell is shared with the dictation (`ActiveDictation::stop`); raising it ends
//   the capture within one 10 ms poll plus the time to close the device.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio_device.h"
#include "core/runtime.h"

namespace talvira {

// The input stream is running.
struct CaptureReady {
  bool operator==(const CaptureReady&) const = default;
};
// Converted audio: 16,000 Hz, mono, signed 16-bit little-endian; all one device block gave.
struct CaptureAudio {
  std::vector<std::uint8_t> bytes;
  bool operator==(const CaptureAudio&) const = default;
};
// The peak absolute mono value of one device block, full scale 1.0 (about 15 per second).
struct CaptureLevel {
  float value = 0;
  bool operator==(const CaptureLevel&) const = default;
};
// A sentence for the user.
struct CaptureFailed {
  std::string message;
  bool operator==(const CaptureFailed&) const = default;
};
// The capture thread is done; nothing follows.
struct CaptureStopped {
  bool operator==(const CaptureStopped&) const = default;
};

using CaptureEvent = std::variant<CaptureReady, CaptureAudio, CaptureLevel, CaptureFailed, CaptureStopped>;

inline constexpr std::size_t kCaptureChannelCapacity = 256;

using CaptureChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CaptureEvent)>;
using CaptureChannelPtr = std::shared_ptr<CaptureChannel>;

// The stop flag shared with the dictation. From an ActiveDictation handle `active`:
// `StopCell(active, &active->stop)` (aliasing, keeps the record alive).
using StopCell = std::shared_ptr<std::atomic<bool>>;

// A channel bounded to 256 events whose receive handlers run on `executor`.
CaptureChannelPtr make_capture_channel(const asio::any_io_executor& executor);

// The next event, or empty once the channel has been closed.
Task<std::optional<CaptureEvent>> receive_capture_event(CaptureChannel& channel);

// What the capture thread plays and records with; the default is the process-wide host
// and `play_sound`.
struct CaptureDevices {
  std::shared_ptr<AudioHost> host;
  std::function<void(bool start)> play_sound;
};

// `microphone` is the device name (empty: the system default input), `sounds` whether to
// chime on start and stop. Returns at once; everything else arrives as events.
void start_capture(std::string microphone, bool sounds, CaptureChannelPtr channel, StopCell stop_requested);
void start_capture(CaptureDevices devices, std::string microphone, bool sounds, CaptureChannelPtr channel,
                   StopCell stop_requested);

// The user-facing sentences of capture failures.
namespace capture_messages {
inline constexpr const char* kNoMicrophone = "No microphone found. Connect a microphone and select it in settings.";
inline constexpr const char* kCannotOpen = "Could not open the microphone. Check its system permission.";
inline constexpr const char* kUnsupportedFormat =
    "This microphone uses an unsupported audio format. Choose a different input device.";
inline constexpr const char* kAccessFailed =
    "Microphone access failed. Check your system microphone permission and input device.";
inline constexpr const char* kCannotStart = "Could not start microphone recording.";
inline constexpr const char* kFellBehind = "Audio upload fell behind. Please try again.";
inline constexpr const char* kFellBehindNotSubmitted =
    "Audio upload fell behind. This recording was not submitted. Please try again.";
inline constexpr const char* kDisconnected = "Microphone disconnected. Check your input device and permissions.";
}  // namespace capture_messages

}  // namespace talvira
