// Capture and chimes through the real ALSA -> PulseAudio path of the test environment: the
// default ALSA device goes to PulseAudio, whose default source is the monitor of a null sink,
// so whatever paplay plays into the sink is what the microphone hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>

#include "audio/audio_device.h"
#include "audio/capture.h"
#include "audio/capture_events.h"
#include "audio/sounds.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using namespace std::chrono_literals;
using testing::control_events;
using testing::describe;
using testing::events_until_stopped;
namespace msg = capture_messages;

using testing::SoundLog;

// Returns the raw status of std::system: 0 is success, but another value is not the plain exit
// code. For a pipeline it is the status of the last command, so a failure further left goes
// unseen.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Joins byte pairs with the low byte first: 0x40, 0x06 becomes 0x0640, which is 1600, and 0xFF,
// 0xFF becomes -1. An odd byte at the end is dropped.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  return out;
}

// A freshly started PulseAudio can take a few seconds before the null sink's monitor
// delivers its first block (seen: up to 2 s); later streams start in milliseconds. The
// suite waits for that once, so that its own measurements see the steady state.
bool wait_for_monitor_to_deliver(std::chrono::seconds deadline) {
  auto device = make_alsa_host()->default_input_device();
  auto config = device->default_input_config();
  if (!config) return false;
  // Declared before the stream, so it is destroyed after it: the callback writes to this flag for
  // as long as the stream lives.
  std::atomic<bool> delivered{false};
  auto stream = device->build_input_stream(
      *config, [&](InputBlock) { delivered = true; }, [](const std::string&) {});
  if (!stream || !(*stream)->start()) return false;
  return testing::eventually([&] { return delivered.load(); }, deadline);
}

class AlsaEnvTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Without the environment variable no device is opened and
  // monitor_ready stays false.
  static void SetUpTestSuite() {
    if (std::getenv("TALVIRA_TEST_ENV")) monitor_ready = wait_for_monitor_to_deliver(20s);
  }
  // A fatal failure here keeps the test body from running, so outside the test environment each
  // test fails with the hint instead of touching the machine's own audio.
  void SetUp() override {
    ASSERT_NE(std::getenv("TALVIRA_TEST_ENV"), nullptr) << "run inside scripts/test-env";
    ASSERT_TRUE(monitor_ready) << "the null sink's monitor never delivered audio through ALSA";
  }
  static inline bool monitor_ready = false;
  boost::asio::io_context& io = testing::capture_test_io();
  std::shared_ptr<AudioHost> alsa = make_alsa_host();
  // Shared between the test and the capture. A test sets it to end a recording, and the capture
  // sets it as well when it gives up on its own, which the test of the stalled consumer waits for.
  StopCell stop = std::make_shared<std::atomic<bool>>(false);
  SoundLog sounds;
};

TEST_F(AlsaEnvTest, ListsRecordingDevicesFromTheNameHints) {
  testing::Harness h;
  ASSERT_TRUE(h.setup());
  auto names = h.invoke("list_microphones");
  ASSERT_TRUE(names.has_value()) << names.error();
  ASSERT_TRUE(names->is_array());
  std::vector<std::string> list = names->get<std::vector<std::string>>();
  ::testing::Test::RecordProperty("microphones", names->dump());
  EXPECT_NE(std::find(list.begin(), list.end(), "pulse"), list.end()) << names->dump();
  EXPECT_NE(std::find(list.begin(), list.end(), "default"), list.end()) << names->dump();
  // Compares the command's answer with the host itself: a named device that can record must be in
  // the list, while those for output only are passed over.
  for (auto& device : alsa->devices()) {
    if (device->supports_input() && device->name()) {
      EXPECT_NE(std::find(list.begin(), list.end(), *device->name()), list.end());
    }
  }
}

TEST_F(AlsaEnvTest, DefaultConfigurationsFollowTheRule) {
  // PulseAudio accepts any channel count from 1, any rate and every format: the rule picks
  // one channel, 48 kHz and signed 16-bit in both directions.
  auto input = alsa->default_input_device();
  ASSERT_TRUE(input);
  auto config = input->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(*config, (StreamConfig{1, 48000, SampleFormat::S16}));
  auto output = alsa->default_output_device()->default_output_config();
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, (StreamConfig{1, 48000, SampleFormat::S16}));
}

// A second thread plays the speech while this one keeps reading events, so the channel does not
// fill up. Rates and peaks are worked out from what was read once the recording has stopped.
TEST_F(AlsaEnvTest, SpeechPlayedIntoTheSinkArrivesConvertedWithLevels) {
  auto channel = make_capture_channel(io.get_executor());
  start_capture(CaptureDevices{alsa, sounds.player()}, "", false, channel, stop);
  auto ready = testing::next_event(*channel);
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(std::holds_alternative<CaptureReady>(*ready)) << describe(*ready);
  // The rate is measured from the first block on.
  std::vector<std::uint8_t> audio;
  // Levels that come before the first audio are dropped here, since counting starts with the clock
  // below. The first block itself is kept.
  while (audio.empty()) {
    auto event = testing::next_event(*channel);
    ASSERT_TRUE(event.has_value()) << "no audio after Ready";
    if (auto* a = std::get_if<CaptureAudio>(&*event)) audio = a->bytes;
  }
  const auto started = std::chrono::steady_clock::now();

  // Atomic because the playing thread sets it while the reading loop uses it to sort levels into
  // quiet and speech.
  std::atomic<bool> speaking{false};
  auto speech = std::async(std::launch::async, [&] {
    // Leaves half a second of silence in which quiet_peak can be measured.
    std::this_thread::sleep_for(500ms);
    speaking = true;
    int status = shell(
        "espeak-ng --stdout 'Talvira turns the spoken word into text, one sentence at a time.' "
        "2>/dev/null | paplay 2>/dev/null");
    speaking = false;
    return status;
  });

  float quiet_peak = 0, speech_peak = 0;
  std::size_t levels = 0;
  bool speech_over = false;
  auto end = started + 30s;  // the deadline, until the speech is over; then 300 ms more
  while (std::chrono::steady_clock::now() < end) {
    // A wait of zero only polls, so reading goes on during playback. If the speech ends 4 s in,
    // the loop ends at about 4.3 s; if it never ends, the loop stops at 30 s and speech_over stays
    // false.
    if (!speech_over && speech.wait_for(0s) == std::future_status::ready) {
      speech_over = true;
      end = std::chrono::steady_clock::now() + 300ms;
    }
    // Does not block, so the deadline is still checked when no events come. The short sleep keeps
    // the loop from spinning.
    auto event = testing::try_next(*channel);
    if (!event) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (auto* a = std::get_if<CaptureAudio>(&*event)) {
      audio.insert(audio.end(), a->bytes.begin(), a->bytes.end());
    } else if (auto* l = std::get_if<CaptureLevel>(&*event)) {
      ++levels;
      (speaking ? speech_peak : quiet_peak) = std::max(speaking ? speech_peak : quiet_peak, l->value);
    } else {
      ADD_FAILURE() << "unexpected " << describe(*event);
    }
  }
  stop->store(true);
  // Taken before the remaining events are collected, so the time the capture needs to shut down
  // does not lower the measured rates.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto rest = events_until_stopped(*channel);
  for (auto& e : rest)
    if (auto* a = std::get_if<CaptureAudio>(&e)) audio.insert(audio.end(), a->bytes.begin(), a->bytes.end());
  ASSERT_TRUE(speech_over) << "espeak-ng | paplay did not finish";
  EXPECT_EQ(speech.get(), 0) << "espeak-ng | paplay failed";
  EXPECT_EQ(control_events(rest), (std::vector<std::string>{"Stopped"}));

  ::testing::Test::RecordProperty("bytes_per_second", std::to_string(audio.size() / seconds));
  EXPECT_EQ(audio.size() % 2, 0u);
  // 16,000 samples a second of two bytes each make 32,000 bytes; the 15% allowance accepts 27,200
  // to 36,800.
  EXPECT_NEAR(audio.size() / seconds, 32000.0, 32000.0 * 0.15) << audio.size() << " bytes in " << seconds << " s";
  EXPECT_NEAR(levels / seconds, 15.0, 3.0);
  EXPECT_LT(quiet_peak, 0.01) << "the null sink's monitor is silent before the speech";
  EXPECT_GT(speech_peak, 0.05) << "levels rise while it speaks";

  // The converted audio carries the speech: loud stretches well above silence.
  auto samples = samples_of(audio);
  // Counts loud samples wherever they are, not one unbroken run. 1600 of 32768 is about 4.9% of
  // full scale.
  int loud = static_cast<int>(
      std::count_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 1600; }));
  EXPECT_GT(loud, 1600) << "at least 0.1 s of samples above 5% of full scale";
}

TEST_F(AlsaEnvTest, MicrophoneNameDifferingOnlyInCaseIsNotFound) {
  std::string name;
  for (auto& device : alsa->devices()) {
    if (!device->supports_input() || !device->name()) continue;
    std::string n = *device->name();
    // Needs a name with a lower-case letter, as upper-casing any other would give the same name
    // back. The unsigned char matters: islower and toupper are undefined for negative values.
    if (std::any_of(n.begin(), n.end(), [](unsigned char c) { return std::islower(c); })) {
      name = n;
      break;
    }
  }
  ASSERT_FALSE(name.empty()) << "no device name with letters";
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  auto channel = make_capture_channel(io.get_executor());
  start_capture(CaptureDevices{alsa, sounds.player()}, name, true, channel, stop);
  EXPECT_EQ(control_events(events_until_stopped(*channel)),
            (std::vector<std::string>{std::string("Failed(") + msg::kNoMicrophone + ")", "Stopped"}))
      << name;
  // The chime was asked for, yet none may sound when the microphone is not found.
  EXPECT_TRUE(sounds.get().empty());
}

// The real default input, with a stop raised just after its stream was built.
class StopOnBuild final : public AudioDevice {
 public:
  StopOnBuild(std::shared_ptr<AudioDevice> real, StopCell stop) : real_(std::move(real)), stop_(std::move(stop)) {}
  std::optional<std::string> name() const override { return real_->name(); }
  bool supports_input() const override { return true; }
  bool supports_output() const override { return false; }
  Result<StreamConfig> default_input_config() override { return real_->default_input_config(); }
  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, InputCallback d,
                                                          StreamErrorCallback e) override {
    // The real device is opened first and the stop raised before the stream is handed back, so the
    // capture first meets the stop with a stream already built.
    auto stream = real_->build_input_stream(c, std::move(d), std::move(e));
    stop_->store(true);
    return stream;
  }
  Result<StreamConfig> default_output_config() override { return fail("no"); }
  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig&, OutputCallback,
                                                           StreamErrorCallback) override {
    return fail("no");
  }

 private:
  std::shared_ptr<AudioDevice> real_;
  StopCell stop_;
};

class OneInputHost final : public AudioHost {
 public:
  // Gives the same device as the default and as the whole list, so either way of looking it up
  // reaches it.
  explicit OneInputHost(std::shared_ptr<AudioDevice> d) : device_(std::move(d)) {}
  std::vector<std::shared_ptr<AudioDevice>> devices() override { return {device_}; }
  std::shared_ptr<AudioDevice> default_input_device() override { return device_; }
  std::shared_ptr<AudioDevice> default_output_device() override { return nullptr; }

 private:
  std::shared_ptr<AudioDevice> device_;
};

TEST_F(AlsaEnvTest, StopWhileTheDeviceOpensEndsWithoutReadyOrChime) {
  // The device and start_capture get the same stop cell; with separate ones the capture would not
  // notice the stop.
  auto host = std::make_shared<OneInputHost>(std::make_shared<StopOnBuild>(alsa->default_input_device(), stop));
  auto channel = make_capture_channel(io.get_executor());
  start_capture(CaptureDevices{host, sounds.player()}, "", true, channel, stop);
  EXPECT_EQ(control_events(events_until_stopped(*channel)), (std::vector<std::string>{"Stopped"}));
  EXPECT_TRUE(sounds.get().empty());
}

TEST_F(AlsaEnvTest, ConsumerThatStopsReadingEndsWithTheFallenBehindMessage) {
  auto channel = make_capture_channel(io.get_executor());
  start_capture(CaptureDevices{alsa, sounds.player()}, "", true, channel, stop);
  // Nobody reads: after 256 queued events the next block cannot be queued.
  ASSERT_TRUE(testing::eventually([&] { return stop->load(); }, 30s)) << "the recording never filled the channel";
  auto events = events_until_stopped(*channel);
  // Events queued before the failure are still delivered, so at least a full channel must come
  // out.
  EXPECT_GE(events.size(), kCaptureChannelCapacity);
  EXPECT_EQ(
      control_events(events),
      (std::vector<std::string>{"Ready", std::string("Failed(") + msg::kFellBehindNotSubmitted + ")", "Stopped"}));
  // The start chime and then the stop chime: a recording that fails after Ready still gets its
  // closing sound.
  EXPECT_EQ(sounds.get(), (std::vector<bool>{true, false}));
}

// Records the null sink's monitor through ALSA as mono floats.
class MonitorRecorder {
 public:
  // If any step fails, stream_ stays null and running() returns false, since a constructor has no
  // result to report with.
  explicit MonitorRecorder(AudioHost& host) {
    auto device = host.default_input_device();
    auto config = device->default_input_config();
    if (!config) return;
    // Stored before the stream is built, because the callback reads the channel count from it.
    config_ = *config;
    auto stream = device->build_input_stream(
        *config,
        [this](InputBlock block) {
          std::lock_guard lock(mutex_);
          std::visit(
              [this](auto span) {
                // Keeps the first channel of each frame: with two channels, indices 0, 2, 4 and so
                // on. An incomplete frame at the end of a block is skipped.
                for (std::size_t i = 0; i + config_.channels <= span.size(); i += config_.channels) {
                  using T = std::remove_const_t<typename decltype(span)::element_type>;
                  // Brings each format to the range from -1 to 1: signed 16384 and unsigned 49152
                  // both become 0.5. The branch is picked at compile time for each type the block
                  // can hold.
                  if constexpr (std::is_same_v<T, float>) samples_.push_back(span[i]);
                  else if constexpr (std::is_same_v<T, std::int16_t>) samples_.push_back(span[i] / 32768.0f);
                  else samples_.push_back((span[i] - 32768.0f) / 32768.0f);
                }
              },
              block);
        },
        [](const std::string&) {});
    // Only a started stream is kept. One that was built but did not start is destroyed when the
    // constructor returns.
    if (stream && (*stream)->start()) stream_ = std::move(*stream);
  }
  bool running() const { return stream_ != nullptr; }
  std::uint32_t rate() const { return config_.sample_rate; }
  std::size_t recorded() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The stream is destroyed before the mutex is taken. With the lock held, a callback waiting for
  // it could hold up the stream's end.
  std::vector<float> stop() {
    stream_.reset();
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  StreamConfig config_;
  std::mutex mutex_;
  std::vector<float> samples_;
  // Declared last so that it is destroyed first, while the mutex and the samples its callback uses
  // still exist.
  std::unique_ptr<AudioStream> stream_;
};

struct Burst {
  // `last` is the final loud sample itself, not one past it.
  std::size_t first = 0, last = 0;  // sample indices above the threshold
  float peak = 0;
};

// The stretches of sound separated by at least 5 ms of silence.
std::vector<Burst> bursts(const std::vector<float>& s, std::uint32_t rate, float threshold = 0.004f) {
  std::vector<Burst> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Quiet samples neither extend nor close a burst. A wave passing through zero is therefore not
    // cut, as only the distance to the next loud sample counts.
    if (std::fabs(s[i]) < threshold) continue;
    // At 48 kHz, rate / 200 is 240 samples, or 5 ms: a loud sample 240 after the last one still
    // belongs to the burst, one 241 after it starts a new one.
    if (out.empty() || i - out.back().last > rate / 200) out.push_back(Burst{i, i, 0});
    out.back().last = i;
    out.back().peak = std::max(out.back().peak, std::fabs(s[i]));
  }
  return out;
}

// Frequency from the zero crossings between two sample indices.
double frequency(const std::vector<float>& s, std::size_t from, std::size_t to, std::uint32_t rate) {
  // A tone crosses zero twice in each period: 660 Hz over 50 ms gives 66 crossings, and 66 / 2 /
  // 0.05 is 660. One crossing more or less moves the result by 10 Hz. `to` must lie after `from`
  // and within the samples.
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(to - from) / rate);
}

TEST_F(AlsaEnvTest, ChimesReachTheSinkInOrderAndLastAbout150Milliseconds) {
  MonitorRecorder recorder(*alsa);
  ASSERT_TRUE(recorder.running());
  // Waits for more than 0.2 s of recording, so that the monitor is surely delivering before the
  // first chime and its beginning is not lost.
  ASSERT_TRUE(testing::eventually([&] { return recorder.recorded() > recorder.rate() / 5; }));
  {
    SoundPlayer player(alsa);
    player.play(true);
    player.play(false);
  }  // both played
  // Gives the end of the second chime time to travel through the sink to the recorder.
  std::this_thread::sleep_for(300ms);
  auto samples = recorder.stop();
  const std::uint32_t rate = recorder.rate();
  auto found = bursts(samples, rate);
  std::string seen;
  for (auto& b : found)
    seen += " [" + std::to_string(b.first * 1000.0 / rate) + " ms .. " + std::to_string(b.last * 1000.0 / rate) +
            " ms, peak " + std::to_string(b.peak) + "]";
  // Fatal, because the loop below indexes two bursts. The message lists what was found, with times
  // and peaks.
  ASSERT_EQ(found.size(), 2u) << "expected the start and the stop chime:" << seen;
  for (std::size_t i = 0; i < 2; ++i) {
    const Burst& b = found[i];
    const double ms = (b.last - b.first) * 1000.0 / rate;
    ::testing::Test::RecordProperty("chime_" + std::to_string(i) + "_ms", std::to_string(ms));
    EXPECT_NEAR(ms, 150.0, 20.0) << "chime " << i;
    EXPECT_NEAR(b.peak, 0.12, 0.02) << "chime " << i;
    // The first note (from 10 to 60 ms into the chime) is 660 Hz to start, 880 Hz to stop.
    double f = frequency(samples, b.first + rate / 100, b.first + rate * 6 / 100, rate);
    // The 40 Hz allowance accepts 620 to 700 and 840 to 920, so the two chimes cannot be taken for
    // each other.
    EXPECT_NEAR(f, i == 0 ? 660.0 : 880.0, 40.0) << "chime " << i;
  }
  // The second chime follows the first once its output has been closed.
  const double gap_ms = (found[1].first - found[0].first) * 1000.0 / rate;
  // Measured from start to start: with chimes of about 150 ms, a smaller value would mean that
  // they overlap.
  EXPECT_GT(gap_ms, 150.0);
}

TEST_F(AlsaEnvTest, RemovedSourceReportsMicrophoneDisconnected) {
  // A second null sink whose monitor this process records from (libpulse reads
  // PULSE_SOURCE); unloading it takes the source away under the running stream.
  ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=talvira_unplug >/dev/null"), 0);
  // Set before the capture starts, since the source is chosen when the stream connects.
  setenv("PULSE_SOURCE", "talvira_unplug.monitor", 1);
  auto channel = make_capture_channel(io.get_executor());
  start_capture(CaptureDevices{alsa, sounds.player()}, "", false, channel, stop);
  std::vector<CaptureEvent> events;
  // 3200 bytes are 0.1 s of audio, proof that the stream runs before its source is taken away. The
  // loop also ends when no event comes, and the size is checked only after the environment has
  // been restored.
  while (testing::audio_bytes(events) < 3200) {
    auto e = testing::next_event(*channel);
    if (!e) break;
    events.push_back(std::move(*e));
  }
  // Removed at once, so that later streams in this process go to the default source again.
  unsetenv("PULSE_SOURCE");
  shell("pactl unload-module module-null-sink 2>/dev/null; true");  // both null sinks
  // Unloading by module name took the suite's own null sink too. It is rebuilt with its defaults
  // before the capture's events are judged, so a failure there does not spoil the tests that
  // follow.
  ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=talvira_null rate=48000 channels=2 >/dev/null && "
                  "pactl set-default-sink talvira_null && pactl set-default-source talvira_null.monitor"),
            0);
  ASSERT_GE(testing::audio_bytes(events), 3200u) << "the unplug source never delivered";
  std::optional<CaptureEvent> failure;
  // Skips audio and levels still queued from before the unplugging until the failure appears, and
  // gives up after 10 s without an event.
  while (auto e = testing::next_event(*channel, 10s)) {
    if (std::holds_alternative<CaptureFailed>(*e)) {
      failure = e;
      break;
    }
  }
  // Ends the capture even if no failure was reported, so that collecting the rest can reach
  // Stopped.
  stop->store(true);
  auto rest = events_until_stopped(*channel);
  ASSERT_TRUE(failure.has_value()) << "no failure after the source went away";
  EXPECT_EQ(describe(*failure), std::string("Failed(") + msg::kDisconnected + ")");
  EXPECT_EQ(control_events(rest), (std::vector<std::string>{"Stopped"}));
}

}  // namespace
}  // namespace talvira
