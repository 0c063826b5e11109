#include "audio/capture.h"

#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "audio/converter.h"
#include "audio/sounds.h"
#include "core/running_threads.h"
#include "core/send_gate.h"

namespace talvira {

namespace {

using namespace std::chrono_literals;
namespace msg = capture_messages;

// Sent from the capture thread: nothing is sent once the runtime shuts down.
bool try_queue(CaptureChannel& channel, CaptureEvent event) {
  bool sent = false;
  send_from_thread(channel.get_executor(),
                   [&] { sent = channel.try_send(boost::system::error_code{}, std::move(event)); });
  return sent;
}

// The capture thread's own sends: wait for room, drop the event once the receiver or the
// runtime is gone.
void send_waiting(CaptureChannel& channel, CaptureEvent event) {
  for (;;) {
    bool sent = false;
    bool open = false;
    const bool passed = send_from_thread(channel.get_executor(), [&] {
      open = channel.is_open();
      if (open) sent = channel.try_send(boost::system::error_code{}, event);
    });
    if (!passed || !open || sent) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Owned by the data callback of one input stream; shares only the channel and the flags.
class CaptureState {
 public:
  CaptureState(const StreamConfig& config, CaptureChannelPtr channel, StopCell stop_requested,
               std::shared_ptr<std::atomic<bool>> overflow)
      : converter_(config.channels, config.sample_rate),
        channel_(std::move(channel)),
        stop_requested_(std::move(stop_requested)),
        overflow_(std::move(overflow)) {}

  void on_block(const InputBlock& block) {
    std::lock_guard lock(mutex_);
    if (stop_requested_->load()) return;
    ConvertedBlock converted = converter_.convert(block);
    // The stream may deliver before the capture has said Ready; that audio stays pending
    // until Ready has gone out, so Ready always comes first.
    if (!ready_) return;
    if (converter_.level_due(converted.frames)) try_queue(*channel_, CaptureLevel{converted.peak});
    send_pending();
  }

  // Called once Ready has been sent: what the stream delivered before goes out now, also
  // when no further block follows (a short recording, or a stop raised while opening).
  void mark_ready() {
    std::lock_guard lock(mutex_);
    ready_ = true;
    send_pending();
  }

 private:
  void send_pending() {
    if (converter_.pending().empty()) return;
    if (try_queue(*channel_, CaptureAudio{converter_.take_pending()})) return;
    overflow_->store(true);
    try_queue(*channel_, CaptureFailed{msg::kFellBehind});
    stop_requested_->store(true);
  }

  // The device's callback thread and the capture thread (at Ready) both send pending audio.
  std::mutex mutex_;
  CaptureConverter converter_;
  bool ready_ = false;
  CaptureChannelPtr channel_;
  StopCell stop_requested_;
  std::shared_ptr<std::atomic<bool>> overflow_;
};

std::shared_ptr<AudioDevice> choose_device(AudioHost& host, const std::string& microphone) {
  if (microphone.empty()) return host.default_input_device();
  for (auto& device : host.devices()) {
    if (device && device->supports_input() && device->name() == microphone) return device;
  }
  return nullptr;
}

bool accepted(SampleFormat format) {
  return format == SampleFormat::S16 || format == SampleFormat::U16 || format == SampleFormat::F32;
}

void run_capture(const CaptureDevices& devices, const std::string& microphone, bool sounds,
                 const CaptureChannelPtr& channel, const StopCell& stop_requested) {
  CaptureChannel& out = *channel;
  auto fail_with = [&](const char* message) {
    send_waiting(out, CaptureFailed{message});
    send_waiting(out, CaptureStopped{});
  };
  if (stop_requested->load()) {
    send_waiting(out, CaptureStopped{});
    return;
  }
  auto device = choose_device(*devices.host, microphone);
  if (!device) return fail_with(msg::kNoMicrophone);
  auto config = device->default_input_config();
  if (!config) return fail_with(msg::kCannotOpen);
  if (!accepted(config->format)) return fail_with(msg::kUnsupportedFormat);

  auto overflow = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_shared<CaptureState>(*config, channel, stop_requested, overflow);
  auto stream = device->build_input_stream(
      *config, [state](InputBlock block) { state->on_block(block); },
      [channel](const std::string&) { try_queue(*channel, CaptureFailed{msg::kDisconnected}); });
  if (!stream) return fail_with(msg::kAccessFailed);
  if (stop_requested->load()) {
    stream->reset();
    send_waiting(out, CaptureStopped{});
    return;
  }
  if (!(*stream)->start()) {
    stream->reset();
    return fail_with(msg::kCannotStart);
  }
  send_waiting(out, CaptureReady{});
  state->mark_ready();
  if (sounds && devices.play_sound) devices.play_sound(true);
  while (!stop_requested->load()) std::this_thread::sleep_for(10ms);
  stream->reset();
  if (sounds && devices.play_sound) devices.play_sound(false);
  if (overflow->load()) send_waiting(out, CaptureFailed{msg::kFellBehindNotSubmitted});
  send_waiting(out, CaptureStopped{});
}

}  // namespace

CaptureChannelPtr make_capture_channel(const asio::any_io_executor& executor) {
  return std::make_shared<CaptureChannel>(executor, kCaptureChannelCapacity);
}

Task<std::optional<CaptureEvent>> receive_capture_event(CaptureChannel& channel) {
  auto [error, event] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return std::move(event);
}

void start_capture(std::string microphone, bool sounds, CaptureChannelPtr channel, StopCell stop_requested) {
  start_capture(CaptureDevices{audio_host(), [](bool start) { play_sound(start); }}, std::move(microphone), sounds,
                std::move(channel), std::move(stop_requested));
}

void start_capture(CaptureDevices devices, std::string microphone, bool sounds, CaptureChannelPtr channel,
                   StopCell stop_requested) {
  if (!devices.host) devices.host = audio_host();
  std::thread([running = running_thread(), devices = std::move(devices), microphone = std::move(microphone), sounds,
               channel = std::move(channel), stop_requested = std::move(stop_requested)] {
    run_capture(devices, microphone, sounds, channel, stop_requested);
  }).detach();
}

}  // namespace talvira
