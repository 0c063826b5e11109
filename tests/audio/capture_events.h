#pragma once
// Reading capture events in tests without a runtime: the channel's try_receive, polled
// until a deadline that fails the test instead of hanging.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"

namespace talvira::testing {

// The executor for channels in tests. A capture thread may drop the last reference to its
// channel just after its Stopped was read, so the context behind the channel must outlive
// every test: it is never destroyed.
inline boost::asio::io_context& capture_test_io() {
  static auto* io = new boost::asio::io_context();
  return *io;
}

inline std::string describe(const CaptureEvent& event) {
  struct {
    std::string operator()(const CaptureReady&) const { return "Ready"; }
    std::string operator()(const CaptureAudio& a) const { return "Audio(" + std::to_string(a.bytes.size()) + ")"; }
    std::string operator()(const CaptureLevel& l) const { return "Level(" + std::to_string(l.value) + ")"; }
    std::string operator()(const CaptureFailed& f) const { return "Failed(" + f.message + ")"; }
    std::string operator()(const CaptureStopped&) const { return "Stopped"; }
  } visitor;
  return std::visit(visitor, event);
}

inline std::optional<CaptureEvent> try_next(CaptureChannel& channel) {
  std::optional<CaptureEvent> out;
  channel.try_receive([&](boost::system::error_code error, CaptureEvent event) {
    if (!error) out = std::move(event);
  });
  return out;
}

inline std::optional<CaptureEvent> next_event(CaptureChannel& channel,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (auto event = try_next(channel)) return event;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Every event up to and including Stopped; fails the test if Stopped does not come.
inline std::vector<CaptureEvent> events_until_stopped(CaptureChannel& channel,
                                                      std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  std::vector<CaptureEvent> out;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    auto event = try_next(channel);
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    out.push_back(std::move(*event));
    if (std::holds_alternative<CaptureStopped>(out.back())) return out;
  }
  ADD_FAILURE() << "capture did not report Stopped in time";
  return out;
}

// The events with the audio and the levels left out, for comparing the control flow.
inline std::vector<std::string> control_events(const std::vector<CaptureEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (!std::holds_alternative<CaptureAudio>(e) && !std::holds_alternative<CaptureLevel>(e))
      out.push_back(describe(e));
  return out;
}

inline std::size_t audio_bytes(const std::vector<CaptureEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events)
    if (auto* a = std::get_if<CaptureAudio>(&e)) n += a->bytes.size();
  return n;
}

// Remembers the sound requests instead of playing them.
struct SoundLog {
  std::mutex mutex;
  std::vector<bool> requests;
  std::function<void(bool)> player() {
    return [this](bool start) {
      std::lock_guard lock(mutex);
      requests.push_back(start);
    };
  }
  std::vector<bool> get() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

}  // namespace talvira::testing
