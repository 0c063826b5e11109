/*
 * Runs captures against a scripted fake host and checks the events they put on a channel, the
 * sounds they ask for and the streams they build, start and drop. A capture test scripts the
 * device, starts recording, raises the stop cell and drains the channel up to Stopped. Control
 * events are matched exactly and in order, while audio and levels are checked by size, total or a
 * lower bound. Streams and sounds change on other threads, so state that may lag behind is polled
 * with eventually. The last test leaves capture aside and lists microphones through the harness.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "audio/capture_events.h"
#include "audio/fake_audio_host.h"
#include "audio/microphones.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using namespace std::chrono_literals;
using testing::control_events;
using testing::describe;
using testing::events_until_stopped;
using testing::FakeAudioDevice;
using testing::FakeAudioHost;
namespace msg = capture_messages;

using testing::SoundLog;

// Each test gets its own host, channel, stop cell and sound log, so no event or raised stop
// carries over; only the io_context is shared.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() : channel(make_capture_channel(io.get_executor())), stop(std::make_shared<std::atomic<bool>>(false)) {
    // As the first device added it is also the default input. Unless a test changes mic->in, it
    // delivers mono S16 at 16 kHz in blocks of 160 frames, which is 320 bytes.
    mic = host->add("USB Microphone");
  }

  // Script the microphone before calling this: the fake copies mic->in when the stream is built,
  // so later changes do not reach a running stream.
  void start(std::string name, bool sounds = true) {
    start_capture(CaptureDevices{host, sounds_log.player()}, std::move(name), sounds, channel, stop);
  }

  boost::asio::io_context& io = testing::capture_test_io();
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeAudioDevice> mic;
  CaptureChannelPtr channel;
  // Works in both directions: a test stores true to end a recording, and the recording raises it
  // itself when the channel is full or closed.
  StopCell stop;
  SoundLog sounds_log;
};

TEST_F(CaptureTest, RecordsConvertedAudioWithLevelsUntilStopped) {
  mic->in.config = {2, 48000, SampleFormat::F32};
  mic->in.block_frames = 480;
  // A block of 480 frames lasts 10 ms and holds 4.4 periods of 440 Hz, so its peak comes close to
  // 0.5 wherever the block starts.
  mic->in.signal = testing::sine_signal(440, 0.5, 48000);
  start("USB Microphone");

  std::vector<CaptureEvent> events;
  // 16,000 bytes take 50 blocks of 320 bytes, or 24,000 input frames. That is half a second in
  // real time and long enough for several levels.
  while (testing::audio_bytes(events) < 16000) {
    auto e = testing::next_event(*channel);
    ASSERT_TRUE(e.has_value()) << "audio stopped arriving";
    events.push_back(std::move(*e));
  }
  stop->store(true);
  // Blocks may still arrive between the last read and the stop, so the tail is joined on and
  // passes through the same checks.
  auto rest = events_until_stopped(*channel);
  events.insert(events.end(), rest.begin(), rest.end());

  EXPECT_EQ(control_events(events), (std::vector<std::string>{"Ready", "Stopped"}));
  std::size_t levels = 0;
  for (const auto& e : events) {
    if (auto* a = std::get_if<CaptureAudio>(&e)) {
      EXPECT_EQ(a->bytes.size(), 320u);  // 480 frames at 48 kHz -> 160 samples
    } else if (auto* l = std::get_if<CaptureLevel>(&e)) {
      EXPECT_NEAR(l->value, 0.5, 0.01);
      ++levels;
    }
  }
  EXPECT_GE(levels, 3u);  // about one per 3,200 frames
  EXPECT_EQ(sounds_log.get(), (std::vector<bool>{true, false}));
  // The stream's own thread lowers this count as it ends, so the test waits for it instead of
  // reading it once.
  EXPECT_TRUE(testing::eventually([&] { return mic->input_streams_running == 0; }));
}

TEST_F(CaptureTest, EachOpeningFailureHasItsMessageAndEndsWithStopped) {
  struct Case {
    const char* what;
    std::string microphone;
    std::function<void(FakeAudioHost&, FakeAudioDevice&)> arrange;
    const char* message;
  };
  // The rows follow the order of opening: find the device, read its configuration, check the
  // format, build, start. The fake would also refuse S32 and Other at the build, so expecting
  // kUnsupportedFormat and not kAccessFailed shows that the format is judged separately.
  const Case cases[] = {
      {"name differs in case", "usb microphone", {}, msg::kNoMicrophone},
      {"unknown name", "Headset", {}, msg::kNoMicrophone},
      {"named device cannot record", "USB Microphone", [](FakeAudioHost&, FakeAudioDevice& d) { d.input = false; },
       msg::kNoMicrophone},
      {"no default input", "", [](FakeAudioHost& h, FakeAudioDevice&) { h.set_default_input(nullptr); },
       msg::kNoMicrophone},
      {"configuration unreadable", "", [](FakeAudioHost&, FakeAudioDevice& d) { d.input_config_error = "busy"; },
       msg::kCannotOpen},
      {"32-bit integer format", "USB Microphone",
       [](FakeAudioHost&, FakeAudioDevice& d) { d.in.config.format = SampleFormat::S32; }, msg::kUnsupportedFormat},
      {"other format", "", [](FakeAudioHost&, FakeAudioDevice& d) { d.in.config.format = SampleFormat::Other; },
       msg::kUnsupportedFormat},
      {"stream cannot be built", "", [](FakeAudioHost&, FakeAudioDevice& d) { d.build_error = "denied"; },
       msg::kAccessFailed},
      {"stream cannot start", "", [](FakeAudioHost&, FakeAudioDevice& d) { d.start_error = "gone"; },
       msg::kCannotStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = std::make_shared<FakeAudioHost>();
    auto device = h->add("USB Microphone");
    // Rows with {} hold an empty std::function, which tests false; calling it would throw.
    if (c.arrange) c.arrange(*h, *device);
    auto ch = make_capture_channel(io.get_executor());
    SoundLog log;
    // All rows share the stop cell and none resets it. If a failed opening raised it, the next row
    // would yield Stopped alone.
    start_capture(CaptureDevices{h, log.player()}, c.microphone, true, ch, stop);
    auto events = events_until_stopped(*ch);
    EXPECT_EQ(control_events(events), (std::vector<std::string>{std::string("Failed(") + c.message + ")", "Stopped"}));
    // control_events hides audio and levels, so the full count is needed to show that none were
    // sent.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_TRUE(log.get().empty());
    EXPECT_EQ(device->input_streams_started, 0);
  }
}

// The output-only Twin comes first in host order and has to be skipped, and the third Twin has to
// lose to the second. The fixture's microphone, the default input, shows that a name does not fall
// back to the default.
TEST_F(CaptureTest, ChoosesTheFirstInputDeviceWithExactlyThatName) {
  auto speaker = host->add("Twin");
  speaker->input = false;
  auto first = host->add("Twin");
  auto second = host->add("Twin");
  start("Twin", false);
  auto ready = testing::next_event(*channel);
  ASSERT_TRUE(ready && std::holds_alternative<CaptureReady>(*ready));
  stop->store(true);
  events_until_stopped(*channel);
  EXPECT_EQ(speaker->input_streams_started, 0);
  EXPECT_EQ(first->input_streams_started, 1);
  EXPECT_EQ(second->input_streams_started, 0);
  EXPECT_EQ(mic->input_streams_started, 0);
}

TEST_F(CaptureTest, StopBeforeOrWhileOpeningEndsWithoutReadyOrSound) {
  stop->store(true);
  start("");
  EXPECT_EQ(control_events(events_until_stopped(*channel)), (std::vector<std::string>{"Stopped"}));
  EXPECT_EQ(mic->input_streams_built, 0);

  stop->store(false);
  auto ch = make_capture_channel(io.get_executor());
  // The hook runs inside build_input_stream, which then still succeeds. So the stop falls between
  // build and start: one stream is built and none is started.
  mic->on_build_input = [this] { stop->store(true); };
  start_capture(CaptureDevices{host, sounds_log.player()}, "", true, ch, stop);
  EXPECT_EQ(control_events(events_until_stopped(*ch)), (std::vector<std::string>{"Stopped"}));
  EXPECT_EQ(mic->input_streams_built, 1);
  EXPECT_EQ(mic->input_streams_started, 0);
  EXPECT_TRUE(sounds_log.get().empty());
}

TEST_F(CaptureTest, ConsumerThatStopsReadingEndsTheRecordingAsFallenBehind) {
  mic->in.real_time = false;  // blocks as fast as the callback takes them
  start("", true);
  // Nobody reads: the channel fills, the callback finds no room and stops the recording.
  ASSERT_TRUE(testing::eventually([&] { return stop->load(); }));
  auto events = events_until_stopped(*channel);
  // The channel was full when the recording gave up, so at least its capacity in events must still
  // be readable afterwards.
  EXPECT_GE(events.size(), kCaptureChannelCapacity);
  // The callback's own short message found no room either; the thread's waits for it.
  EXPECT_EQ(
      control_events(events),
      (std::vector<std::string>{"Ready", std::string("Failed(") + msg::kFellBehindNotSubmitted + ")", "Stopped"}));
  // The chimes still bracket the recording.
  EXPECT_EQ(sounds_log.get(), (std::vector<bool>{true, false}));
}

TEST_F(CaptureTest, UnpluggedDeviceReportsDisconnectedAndStillEndsWithStopped) {
  // The fake trims its last block to this limit, so exactly 1,600 frames arrive before the error:
  // 10 blocks of 160.
  mic->in.fail_after_frames = 1600;
  start("", false);
  std::vector<CaptureEvent> events;
  while (true) {
    auto e = testing::next_event(*channel);
    ASSERT_TRUE(e.has_value()) << "no disconnect reported";
    // Copied, not moved, because the next line still inspects the event.
    events.push_back(*e);
    if (std::holds_alternative<CaptureFailed>(*e)) break;
  }
  // The dictation ends on that event by raising the stop.
  stop->store(true);
  auto rest = events_until_stopped(*channel);
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_EQ(control_events(events),
            (std::vector<std::string>{"Ready", std::string("Failed(") + msg::kDisconnected + ")", "Stopped"}));
  EXPECT_EQ(testing::audio_bytes(events), 3200u);
}

TEST_F(CaptureTest, ReceiverThatClosedTheChannelDoesNotKeepTheThreadAlive) {
  start("", true);
  // Closing only after the stream runs makes the failed send, and not the opening, the thing under
  // test.
  ASSERT_TRUE(testing::eventually([&] { return mic->input_streams_running == 1; }));
  channel->close();
  // The next block cannot be queued: the recording stops by itself, the stream is dropped.
  EXPECT_TRUE(testing::eventually([&] { return stop->load() && mic->input_streams_running == 0; }));
  // Both sounds are requested although nobody reads events any more. The second may come after the
  // stream is gone, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return sounds_log.get().size() == 2; }));
}

TEST_F(CaptureTest, AudioDeliveredBeforeReadyIsSentAfterItEvenWithoutAnotherBlock) {
  // The whole recording reaches the callback before Ready has gone out; no block follows.
  mic->in.real_time = false;
  mic->in.total_frames = 1600;
  // start() in the fake returns only after the callback has taken all 1,600 frames. Audio kept
  // until Ready must then go out without a further callback to push it.
  mic->in.delivered_before_start_returns = true;
  start("", false);
  std::vector<CaptureEvent> events;
  while (testing::audio_bytes(events) < 3200) {
    auto e = testing::next_event(*channel);
    ASSERT_TRUE(e.has_value()) << "audio from before Ready was held back";
    events.push_back(std::move(*e));
  }
  stop->store(true);
  auto rest = events_until_stopped(*channel);
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_EQ(control_events(events), (std::vector<std::string>{"Ready", "Stopped"}));
  EXPECT_EQ(testing::audio_bytes(events), 3200u);
}

TEST_F(CaptureTest, EventsCanBeAwaitedFromACoroutine) {
  mic->in.total_frames = 1600;
  start("", false);
  std::vector<std::string> seen;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        while (auto event = co_await receive_capture_event(*channel)) {
          seen.push_back(describe(*event));
          // The device goes quiet after 1,600 frames but stays open, so Stopped comes only because
          // this raises the stop.
          if (std::holds_alternative<CaptureAudio>(*event)) stop->store(true);
          if (std::holds_alternative<CaptureStopped>(*event)) break;
        }
        // Without the close, the next receive would wait for an event that never comes.
        channel->close();
        ended = !(co_await receive_capture_event(*channel)).has_value();
      },
      boost::asio::detached);
  // An io_context that has run out of work stays stopped, and run_for would return at once without
  // this. It returns early when the coroutine ends, so 10 s is only the upper limit.
  io.restart();
  io.run_for(10s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "Ready");
  EXPECT_EQ(seen.back(), "Stopped");
  EXPECT_TRUE(ended) << "a closed channel reads as ended";
}

// The nameless device and the output-only one are left out, the duplicate name is kept, and the
// order is that of the host, not alphabetical.
TEST(ListMicrophonesTest, NamesEveryInputDeviceInHostOrder) {
  auto host = std::make_shared<FakeAudioHost>();
  host->add("Zeta mic");
  host->add(std::nullopt);
  host->add("Speakers")->input = false;
  host->add("Alpha mic");
  host->add("Zeta mic");
  // Declared before the harness and so destroyed after it: the fake host stays installed for the
  // harness's whole life.
  testing::ScopedAudioHost scoped(host);
  testing::Harness h;
  ASSERT_TRUE(h.setup());
  auto names = h.invoke("list_microphones");
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(*names, json::parse(R"(["Zeta mic", "Alpha mic", "Zeta mic"])"));
}

}  // namespace
}  // namespace talvira
