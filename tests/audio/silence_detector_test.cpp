#include "audio/silence_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace talvira {
namespace {

using Verdict = SilenceStop::Verdict;
using Samples = std::vector<std::int16_t>;

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t samples_of_ms(std::int64_t ms) { return ms * kRate / 1000; }

// Spoken English that Debian's pocketsphinx-testdata installs (scripts/setup), 16 kHz mono.
const std::filesystem::path speech_data = "/usr/share/pocketsphinx/test/data";

// The samples of a RIFF/WAVE file's "data" chunk, or of a headerless .raw file.
Samples read_recording(const std::string& name) {
  std::ifstream in(speech_data / name, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  std::string_view pcm;
  if (name.ends_with(".raw")) {
    pcm = file;
  } else {
    for (std::size_t at = 12; at + 8 <= file.size();) {
      std::uint32_t size = 0;
      std::memcpy(&size, file.data() + at + 4, 4);
      if (file.compare(at, 4, "data") == 0) {
        pcm = std::string_view(file).substr(at + 8, size);
        break;
      }
      at += 8 + size + (size & 1);
    }
  }
  Samples out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                       (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
  }
  return out;
}

// A recording and where its words start and end: the first and the last 10 ms frame louder
// than -35 dBFS (before and after lie breath and room tone).
struct Clip {
  const char* file;
  std::int64_t speech_start_ms;
  std::int64_t speech_end_ms;
};
constexpr Clip kAusten0870{"librivox/sense_and_sensibility_01_austen_64kb-0870.wav", 240, 6730};
constexpr Clip kAusten0880{"librivox/sense_and_sensibility_01_austen_64kb-0880.wav", 270, 2770};
constexpr Clip kAusten0930{"librivox/sense_and_sensibility_01_austen_64kb-0930.wav", 290, 2860};
constexpr Clip kGoForward{"goforward.raw", 510, 2220};
// Its last word ends at 3.24 s; the low rumble after it is no speech.
constexpr Clip kNumbers{"numbers.raw", 520, 3240};
constexpr Clip kCards001{"cards/001.wav", 180, 940};
constexpr Clip kCards002{"cards/002.wav", 140, 1680};
constexpr Clip kCards004{"cards/004.wav", 230, 1270};
constexpr Clip kCards005{"cards/005.wav", 210, 3210};

// ---- Synthetic sound, the same on every run ----

class Noise {
 public:
  explicit Noise(std::uint32_t seed) : engine_(seed) {}
  double white() { return std::uniform_real_distribution<double>(-1, 1)(engine_); }

  // Paul Kellet's economy filter: -3 dB per octave.
  double pink() {
    const double w = white();
    p0_ = 0.99765 * p0_ + w * 0.0990460;
    p1_ = 0.96300 * p1_ + w * 0.2965164;
    p2_ = 0.57000 * p2_ + w * 1.0526913;
    return p0_ + p1_ + p2_ + w * 0.1848;
  }

  // Leaky integration of white noise: -6 dB per octave, most of it below 100 Hz.
  double brown() {
    b_ = 0.995 * b_ + white();
    return b_;
  }

 private:
  std::mt19937 engine_;
  double p0_ = 0, p1_ = 0, p2_ = 0, b_ = 0;
};

// Scales `signal` to an RMS level in dB full scale.
std::vector<double> at_level(std::vector<double> signal, double dbfs) {
  double sum = 0;
  for (double v : signal) sum += v * v;
  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(signal.size(), 1)));
  const double gain = rms > 0 ? 32768.0 * std::pow(10.0, dbfs / 20) / rms : 0;
  for (double& v : signal) v *= gain;
  return signal;
}

enum class Background {
  DigitalSilence,
  RoomTone,   // pink noise at -55 dBFS: a quiet room through a desk microphone
  LowNoise,   // white noise at -62 dBFS: a microphone's own hiss
  StillRoom,  // pink noise at -72 dBFS: a still room through a microphone turned down
  Office,     // pink noise at -45 dBFS: voices, keyboards and air conditioning far off
  FanHum,     // brown and pink noise with 50 and 100 Hz hum, -36 dBFS in all
  LoudFan,    // the same, 8 dB louder
  // Device start: 300 ms of zeros, then the fan.
  ZerosThenFan,
};

std::vector<double> background(Background kind, std::size_t n) {
  Noise noise(7);
  auto generate = [&](auto next) {
    std::vector<double> v(n);
    for (double& x : v) x = next();
    return v;
  };
  auto add = [](std::vector<double>& to, const std::vector<double>& from) {
    for (std::size_t i = 0; i < to.size(); ++i) to[i] += from[i];
  };
  auto fan = [&](double gain_db) {
    std::vector<double> v = at_level(generate([&] { return noise.brown(); }), -39 + gain_db);
    add(v, at_level(generate([&] { return noise.pink(); }), -44 + gain_db));
    std::size_t t = 0;
    add(v, at_level(generate([&] { return std::sin(2 * std::numbers::pi * 50 * static_cast<double>(t++) / kRate); }),
                    -42 + gain_db));
    t = 0;
    add(v, at_level(generate([&] { return std::sin(2 * std::numbers::pi * 100 * static_cast<double>(t++) / kRate); }),
                    -47 + gain_db));
    return v;
  };
  switch (kind) {
    case Background::DigitalSilence:
      return std::vector<double>(n);
    case Background::RoomTone:
      return at_level(generate([&] { return noise.pink(); }), -55);
    case Background::LowNoise:
      return at_level(generate([&] { return noise.white(); }), -62);
    case Background::StillRoom:
      return at_level(generate([&] { return noise.pink(); }), -72);
    case Background::Office:
      return at_level(generate([&] { return noise.pink(); }), -45);
    case Background::FanHum:
      return fan(0);
    case Background::LoudFan:
      return fan(8);
    case Background::ZerosThenFan: {
      std::vector<double> v = fan(0);
      std::fill_n(v.begin(), std::min<std::size_t>(n, samples_of_ms(300)), 0.0);
      return v;
    }
  }
  return {};
}

// A key press: a few milliseconds of full-band noise peaking near full scale, and the key's
// release 90 ms later, quieter.
std::vector<double> key_tap(Noise& noise) {
  std::vector<double> v(samples_of_ms(160));
  auto click = [&](std::size_t at, double peak) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(samples_of_ms(12)) && at + i < v.size(); ++i) {
      v[at + i] += peak * 32767 * noise.white() * std::exp(-static_cast<double>(i) / samples_of_ms(3));
    }
  };
  click(0, 0.9);
  click(samples_of_ms(90), 0.4);
  return v;
}

// What happens in front of the microphone, in order, over the background. A recording's
// first word starts where the scene stands (its lead-in overlaps what came before) and the
// scene goes on from its last word: `wait(1500)` between two is 1.5 s between the words.
struct Part {
  enum Kind { kSpeak, kWait, kTap } kind;
  Clip clip{};
  std::int64_t ms = 0;  // Wait: how long; Tap: how many taps, 200 ms apart
  // Speak: the level of the words (their RMS in dB full scale), if not the recording's own.
  std::optional<double> level_db{};
};
Part speak(Clip clip) { return {Part::kSpeak, clip, 0}; }
Part speak_at(Clip clip, double level_db) { return {Part::kSpeak, clip, 0, level_db}; }
Part wait(std::int64_t ms) { return {Part::kWait, {}, ms}; }
Part taps(std::int64_t count) { return {Part::kTap, {}, count}; }

struct Scene {
  Samples samples;
  std::optional<std::int64_t> speech_end;  // sample after the last word, if anything was said
};

// The scene's sound, with `after_ms` more of the background after its last event.
Scene compose(const std::vector<Part>& parts, Background kind, std::int64_t after_ms) {
  std::vector<double> foreground;
  std::int64_t now = 0;
  std::optional<std::int64_t> speech_end;
  auto mix_in = [&](const auto& sound, std::int64_t at) {
    const std::int64_t end = at + static_cast<std::int64_t>(sound.size());
    if (static_cast<std::int64_t>(foreground.size()) < end) foreground.resize(end);
    for (std::int64_t i = std::max<std::int64_t>(0, -at); at + i < end; ++i) foreground[at + i] += sound[i];
  };
  Noise noise(11);
  for (const Part& part : parts) {
    switch (part.kind) {
      case Part::kSpeak: {
        const Samples recorded = read_recording(part.clip.file);
        EXPECT_FALSE(recorded.empty()) << speech_data / part.clip.file
                                       << " is missing: install pocketsphinx-testdata (scripts/setup)";
        std::vector<double> clip(recorded.begin(), recorded.end());
        if (part.level_db) {
          // The whole recording is scaled, its breath and room tone with the words.
          const auto first = std::min<std::size_t>(clip.size(), samples_of_ms(part.clip.speech_start_ms));
          const auto last = std::min<std::size_t>(clip.size(), samples_of_ms(part.clip.speech_end_ms));
          double sum = 0;
          for (std::size_t i = first; i < last; ++i) sum += clip[i] * clip[i];
          const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(last - first, 1)));
          const double gain = rms > 0 ? 32768.0 * std::pow(10.0, *part.level_db / 20) / rms : 0;
          for (double& v : clip) v *= gain;
        }
        mix_in(clip, now - samples_of_ms(part.clip.speech_start_ms));
        now += samples_of_ms(part.clip.speech_end_ms - part.clip.speech_start_ms);
        speech_end = now;
        break;
      }
      case Part::kWait:
        now += samples_of_ms(part.ms);
        break;
      case Part::kTap:
        for (std::int64_t i = 0; i < part.ms; ++i) {
          mix_in(key_tap(noise), now);
          now += samples_of_ms(200);
        }
        break;
    }
  }
  const std::int64_t length = now + samples_of_ms(after_ms);
  if (static_cast<std::int64_t>(foreground.size()) < length) foreground.resize(length);
  std::vector<double> mix = background(kind, foreground.size());
  Scene scene{Samples(foreground.size()), speech_end};
  for (std::size_t i = 0; i < mix.size(); ++i) {
    scene.samples[i] = static_cast<std::int16_t>(std::clamp(std::lround(mix[i] + foreground[i]), -32768L, 32767L));
  }
  return scene;
}

struct Outcome {
  Verdict verdict = Verdict::Listening;
  std::int64_t at = 0;  // samples fed when the verdict came
  bool heard_speech = false;
};

// Feeds the samples in blocks of the given sizes (repeated), until the first verdict.
Outcome run(SilenceStop& detector, const Samples& samples, std::vector<std::size_t> blocks = {160}) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < samples.size(); ++k) {
    const std::size_t n = std::min(blocks[k % blocks.size()], samples.size() - at);
    Verdict v = detector.feed(std::span(samples).subspan(at, n));
    at += n;
    if (v != Verdict::Listening) return {v, static_cast<std::int64_t>(at), detector.heard_speech()};
  }
  return {Verdict::Listening, static_cast<std::int64_t>(at), detector.heard_speech()};
}

const char* name_of(Verdict v) {
  switch (v) {
    case Verdict::Listening:
      return "Listening";
    case Verdict::Stop:
      return "Stop";
    case Verdict::NoSpeech:
      return "NoSpeech";
  }
  return "?";
}

// How far a stop may lie from "last word + pause": a word that trails off into a fan's
// noise may end it a little sooner; a quiet last syllable, a breath or the room tone of the
// recording itself may hold it longer, since in doubt the detector keeps listening.
constexpr std::int64_t kStopEarlyTolerance = samples_of_ms(150);
constexpr std::int64_t kStopLateTolerance = samples_of_ms(350);

TEST(SilenceStopTest, StopsAPauseAfterTheLastWordAndNeverForNoiseAlone) {
  struct Case {
    const char* what;
    std::int64_t pause_ms;
    Background background;
    std::vector<Part> parts;
    // Stop: at the last word's end + pause. NoSpeech: at max(pause, 3 s) from the start.
    Verdict expected;
  };
  const Case cases[] = {
      {"one sentence in a quiet room, 2 s", 2000, Background::RoomTone, {wait(500), speak(kAusten0870)}, Verdict::Stop},
      {"a short sentence, 1 s", 1000, Background::RoomTone, {wait(300), speak(kAusten0880)}, Verdict::Stop},
      {"a sentence, 10 s", 10000, Background::RoomTone, {speak(kAusten0930)}, Verdict::Stop},
      {"speech from the first sample, over hiss", 2000, Background::LowNoise, {speak(kGoForward)}, Verdict::Stop},
      {"a pause of 0 s is taken as 1 s", 0, Background::RoomTone, {speak(kCards004)}, Verdict::Stop},
      {"first words after a breath of 2.5 s, 1 s",
       1000,
       Background::RoomTone,
       {wait(2500), speak(kCards001)},
       Verdict::Stop},
      {"cards with pauses of 0.5 to 1.5 s, 2 s",
       2000,
       Background::RoomTone,
       {speak(kCards001), wait(500), speak(kCards002), wait(1500), speak(kCards004), wait(1000), speak(kCards005)},
       Verdict::Stop},
      {"sentences with pauses of 1.5 s, 2 s",
       2000,
       Background::RoomTone,
       {speak(kAusten0880), wait(1500), speak(kAusten0930), wait(1200), speak(kNumbers)},
       Verdict::Stop},
      {"speech over a fan, 2 s", 2000, Background::FanHum, {wait(1000), speak(kAusten0870)}, Verdict::Stop},
      {"speech with pauses over a fan, 2 s",
       2000,
       Background::FanHum,
       {speak(kCards002), wait(1500), speak(kCards005), wait(700), speak(kAusten0880)},
       Verdict::Stop},
      {"typing after the last word, 2 s",
       2000,
       Background::RoomTone,
       {speak(kAusten0880), wait(300), taps(6)},
       Verdict::Stop},
      // Speech the detector cannot be sure of is sent all the same: the service tells
      // whether it held words.
      {"a quiet speaker at -58 dBFS in a still room, 2 s",
       2000,
       Background::StillRoom,
       {wait(500), speak_at(kAusten0870, -58)},
       Verdict::Stop},
      {"a quiet speaker at -56 dBFS in a still room, 1 s",
       1000,
       Background::StillRoom,
       {wait(300), speak_at(kCards005, -56)},
       Verdict::Stop},
      {"a quiet speaker at -58 dBFS over a microphone's hiss, 2 s",
       2000,
       Background::LowNoise,
       {wait(500), speak_at(kAusten0880, -58)},
       Verdict::Stop},
      {"a quiet speaker at -56 dBFS over a microphone's hiss, 1 s",
       1000,
       Background::LowNoise,
       {wait(500), speak_at(kAusten0880, -56)},
       Verdict::Stop},
      {"a quiet speaker at -60 dBFS with pauses, 2 s",
       2000,
       Background::StillRoom,
       {speak_at(kCards001, -60), wait(1200), speak_at(kCards002, -60)},
       Verdict::Stop},
      {"speech 8 dB over office noise, 2 s",
       2000,
       Background::Office,
       {wait(800), speak_at(kAusten0880, -37)},
       Verdict::Stop},
      {"speech 6 dB over office noise with a pause, 1 s",
       1000,
       Background::Office,
       {speak_at(kCards002, -39), wait(700), speak_at(kCards004, -39)},
       Verdict::Stop},
      {"speech 8 dB over a fan, 2 s", 2000, Background::FanHum, {wait(500), speak_at(kAusten0930, -28)}, Verdict::Stop},
      {"digital silence, 1 s", 1000, Background::DigitalSilence, {}, Verdict::NoSpeech},
      {"digital silence, 5 s", 5000, Background::DigitalSilence, {}, Verdict::NoSpeech},
      {"a microphone's hiss, 2 s", 2000, Background::LowNoise, {}, Verdict::NoSpeech},
      {"a quiet room, 1 s", 1000, Background::RoomTone, {}, Verdict::NoSpeech},
      {"a still room, 2 s", 2000, Background::StillRoom, {}, Verdict::NoSpeech},
      {"office noise, 1 s", 1000, Background::Office, {}, Verdict::NoSpeech},
      {"key taps in a still room, 1 s", 1000, Background::StillRoom, {wait(300), taps(12)}, Verdict::NoSpeech},
      {"a fan with mains hum, 2 s", 2000, Background::FanHum, {}, Verdict::NoSpeech},
      {"a loud fan, 1 s", 1000, Background::LoudFan, {}, Verdict::NoSpeech},
      {"a fan after the device's first zeros, 2 s", 2000, Background::ZerosThenFan, {}, Verdict::NoSpeech},
      {"key taps alone, 1 s", 1000, Background::RoomTone, {wait(400), taps(12)}, Verdict::NoSpeech},
      {"key taps over a fan, 3 s", 3000, Background::FanHum, {taps(15)}, Verdict::NoSpeech},
      {"speech only after the grace, 1 s",
       1000,
       Background::RoomTone,
       {wait(3500), speak(kCards001)},
       Verdict::NoSpeech},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t pause = samples_of_ms(std::clamp<std::int64_t>(c.pause_ms, 1000, 10000));
    const Scene scene = compose(c.parts, c.background, std::max<std::int64_t>(c.pause_ms, 3000) + 1500);
    SilenceStop detector{std::chrono::milliseconds(c.pause_ms)};
    const Outcome outcome = run(detector, scene.samples);

    std::ostringstream result;
    result << name_of(outcome.verdict) << " at sample " << outcome.at << " (" << outcome.at * 1000 / kRate << " ms)";
    if (scene.speech_end) result << "; last word ends at " << *scene.speech_end * 1000 / kRate << " ms";
    ::testing::Test::RecordProperty(c.what, result.str());

    ASSERT_EQ(name_of(outcome.verdict), std::string(name_of(c.expected))) << result.str();
    if (c.expected == Verdict::Stop) {
      ASSERT_TRUE(scene.speech_end.has_value());
      EXPECT_TRUE(outcome.heard_speech);
      EXPECT_GE(outcome.at, *scene.speech_end + pause - kStopEarlyTolerance) << result.str();
      EXPECT_LE(outcome.at, *scene.speech_end + pause + kStopLateTolerance) << result.str();
    } else {
      EXPECT_FALSE(outcome.heard_speech);
      EXPECT_EQ(outcome.at, std::max(pause, samples_of_ms(3000))) << result.str();
    }
  }
}

// The capture hands over blocks of whatever size the device delivers: the verdict must come
// at the same sample however the audio is cut, and stay once given.
TEST(SilenceStopTest, BlockSizesDoNotMoveTheVerdictAndItStays) {
  const Scene scene = compose({wait(700), speak(kCards002), wait(800), speak(kCards001)}, Background::FanHum, 2500);
  SilenceStop one_by_one{std::chrono::seconds(1)};
  const Outcome reference = run(one_by_one, scene.samples, {1});
  ASSERT_EQ(reference.verdict, Verdict::Stop);

  const std::vector<std::vector<std::size_t>> cuttings = {{160}, {159, 161, 7}, {4096}, {1, 2, 3, 1000}};
  for (const auto& blocks : cuttings) {
    SilenceStop detector{std::chrono::seconds(1)};
    const Outcome outcome = run(detector, scene.samples, blocks);
    EXPECT_EQ(outcome.verdict, Verdict::Stop);
    // The block that holds the deciding sample ends at or after it, by less than a block.
    EXPECT_GE(outcome.at, reference.at);
    EXPECT_LT(outcome.at - reference.at, static_cast<std::int64_t>(std::ranges::max(blocks)));
    // Later audio, even speech, changes nothing.
    EXPECT_EQ(detector.feed(scene.samples), Verdict::Stop);
    EXPECT_EQ(detector.verdict(), Verdict::Stop);
  }

  SilenceStop silent{std::chrono::seconds(2)};
  EXPECT_EQ(silent.feed(Samples(samples_of_ms(3000) - 1)), Verdict::Listening);
  EXPECT_EQ(silent.feed(Samples(1)), Verdict::NoSpeech);
  EXPECT_EQ(silent.feed(compose({speak(kCards001)}, Background::RoomTone, 0).samples), Verdict::NoSpeech);
  EXPECT_FALSE(silent.heard_speech());
}

}  // namespace
}  // namespace talvira
