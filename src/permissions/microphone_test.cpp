#include "permissions/microphone_test.h"

#include <atomic>
#include <future>
#include <variant>

namespace talvira {
namespace {

// The one-value channel between the stream's callbacks and the waiting test: the first
// value wins, later ones are dropped. Shared with the callbacks so it outlives a late one.
struct FirstValue {
  std::atomic<bool> sent{false};
  std::promise<bool> value;
  void send(bool v) {
    if (!sent.exchange(true)) value.set_value(v);
  }
};

}  // namespace

Status run_microphone_test(AudioHost& host, const std::string& microphone, std::chrono::milliseconds wait) {
  std::shared_ptr<AudioDevice> device;
  if (microphone.empty()) {
    device = host.default_input_device();
  } else {
    // The named device only; a missing one never falls back to the default.
    for (auto& candidate : host.devices())
      if (candidate && candidate->supports_input() && candidate->name() == microphone) {
        device = std::move(candidate);
        break;
      }
  }
  if (!device) return fail("No microphone found. Select an input device in settings.");

  auto config = device->default_input_config();
  if (!config) return fail("Microphone access is blocked or unavailable. Check system microphone settings.");
  if (config->format != SampleFormat::S16 && config->format != SampleFormat::U16 && config->format != SampleFormat::F32)
    return fail("Choose a microphone with a supported audio format.");

  auto channel = std::make_shared<FirstValue>();
  auto first = channel->value.get_future();
  auto stream = device->build_input_stream(
      *config,
      [channel](InputBlock block) {
        std::visit(
            [&](auto samples) {
              if (!samples.empty()) channel->send(true);
            },
            block);
      },
      [channel](const std::string&) { channel->send(false); });
  if (!stream) return fail("Microphone access failed. Check your input device and system microphone permission.");
  if (!(*stream)->start()) channel->send(false);
  const bool heard = first.wait_for(wait) == std::future_status::ready && first.get();
  stream->reset();
  if (!heard) return fail("The microphone did not respond. Check your input device and system microphone permission.");
  return {};
}

}  // namespace talvira
