/*
 * Lets a test drive a dictation from start to delivered text and compare both ends of it. The test
 * sets what the service and the microphone will do, sends commands through invoke and then watches
 * the published state. Once a recording starts, the microphone's own thread puts capture events
 * into the channel the core gave it and keeps a copy of the audio it queued, while the service
 * keeps what arrived. Delivered text lands in a list instead of in a window. Scripts have to be
 * set before the start command, and wait_until_done has to return before the produced audio is
 * taken as complete.
 */
#pragma once
// A whole core on FakeShell against the in-process local service over real TLS and WSS,
// with a scripted microphone that plays a known signal.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "app/bridge.h"
#include "app/preferences.h"
#include "app/startup.h"
#include "app/windows.h"
#include "dictation/controller.h"
#include "dictation/dictation_services.h"
#include "local_service/dictations.h"
#include "local_service/engines/scripted.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

namespace talvira::testing {

// Plays a deterministic signal: sample i is (i × 7919) mod 65536, so a lost, repeated or
// reordered byte changes the transcript. Real time: 640 bytes every 20 ms like a device
// block. Burst: as fast as the reader takes it, waiting for room (for the limits).
class ScriptedMicrophone {
 public:
  // What one run of the microphone does. With the defaults it plays the pattern in real time until
  // the stop cell is set, since max_bytes is then no practical end.
  struct Script {
    bool burst = false;
    std::size_t chunk = 640;
    std::chrono::milliseconds ready_delay{0};
    std::optional<std::string> open_failure;                        // Failed before Ready
    std::optional<std::pair<std::size_t, std::string>> fail_after;  // after N chunks
    std::size_t max_bytes = SIZE_MAX;                               // the microphone's own end
    std::function<std::int16_t(std::uint64_t)> signal;              // sample i; the pattern above when empty
  };

  // Destroying a std::thread that is still joinable terminates the process, so the run has to be
  // over first.
  ~ScriptedMicrophone() { join(); }

  // Waits for an earlier run before clearing its results, so two runs never write to produced_ at
  // once. The new thread gets its own copy of the script: a change made after this call counts for
  // the next start.
  void start(const std::string&, bool, const CaptureChannelPtr& channel, const StopCell& stop) {
    join();
    {
      std::lock_guard lock(mutex_);
      produced_.clear();
      ended_ = false;
      started_ += 1;
    }
    thread_ = std::thread([this, channel, stop, script = script] { run(script, channel, stop); });
  }

  std::string produced() {
    std::lock_guard lock(mutex_);
    return produced_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Waits but does not ask the run to stop. Something else must set the stop cell, or the script
  // must have an end, or this blocks.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  Script script;

 private:
  // Retries a full channel every 500 microseconds, up to 20000 times, so for at least 10 s.
  // Returns false when the channel is closed or still full after that, which keeps the thread from
  // hanging on a reader that has gone.
  static bool send_waiting(CaptureChannel& channel, CaptureEvent event) {
    for (int i = 0; i < 20000; ++i) {
      if (!channel.is_open()) return false;
      if (channel.try_send(boost::system::error_code{}, event)) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  // Each way out goes through finish, so CaptureStopped is the last event offered, after any
  // CaptureFailed. A stop seen before CaptureReady ends the run without ready or audio.
  void run(Script s, std::shared_ptr<CaptureChannel> channel, const std::shared_ptr<std::atomic<bool>>& stop) {
    auto finish = [&] {
      send_waiting(*channel, CaptureEvent{CaptureStopped{}});
      std::lock_guard lock(mutex_);
      ended_ = true;
    };
    if (stop->load()) return finish();
    if (s.open_failure) {
      send_waiting(*channel, CaptureEvent{CaptureFailed{*s.open_failure}});
      return finish();
    }
    auto until = std::chrono::steady_clock::now() + s.ready_delay;
    while (std::chrono::steady_clock::now() < until && !stop->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stop->load()) return finish();
    send_waiting(*channel, CaptureEvent{CaptureReady{}});
    std::uint64_t sample = 0;
    std::size_t chunks = 0, bytes = 0;
    auto next = std::chrono::steady_clock::now();
    bool overflow = false;
    while (!stop->load() && bytes < s.max_bytes) {
      // Tested before the next chunk is made, so exactly N chunks come first: with N = 40 and 640
      // bytes each, 25600 bytes or 0.8 s of audio.
      if (s.fail_after && chunks == s.fail_after->first) {
        (void)channel->try_send(boost::system::error_code{}, CaptureEvent{CaptureFailed{s.fail_after->second}});
        stop->store(true);
        break;
      }
      std::string audio;
      // Two bytes per sample, low byte first. Sample 1 is 7919, or 0x1EEF, and goes out as EF 1E.
      // The sample number runs on across chunks, so the pattern does not restart at a chunk's
      // edge.
      for (std::size_t i = 0; i < s.chunk / 2; ++i, ++sample) {
        auto v = s.signal ? static_cast<std::uint16_t>(s.signal(sample)) : static_cast<std::uint16_t>(sample * 7919);
        audio += static_cast<char>(v & 0xff);
        audio += static_cast<char>(v >> 8);
      }
      bool queued =
          s.burst
              ? send_waiting(*channel,
                             CaptureEvent{CaptureAudio{std::vector<std::uint8_t>(audio.begin(), audio.end())}})
              : channel->try_send(boost::system::error_code{},
                                  CaptureEvent{CaptureAudio{std::vector<std::uint8_t>(audio.begin(), audio.end())}});
      // In real time a full channel is not waited for: a device cannot pause either, so the run
      // ends as an overflow.
      if (!queued) {
        overflow = true;
        stop->store(true);
        break;
      }
      {
        // Added after the chunk was queued, so a refused chunk does not count as produced and the
        // tests can demand equality with what the service received.
        std::lock_guard lock(mutex_);
        produced_ += audio;
      }
      bytes += audio.size();
      chunks += 1;
      if (!s.burst) {
        (void)channel->try_send(boost::system::error_code{}, CaptureEvent{CaptureLevel{0.5f}});
        // Counted on from the previous due time and not from now, so a late wake-up is caught up
        // instead of slowing the signal down.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    }
    // The channel was full a moment ago, so this failure waits for room; a plain try_send would
    // probably lose it.
    if (overflow) {
      send_waiting(
          *channel,
          CaptureEvent{CaptureFailed{"Audio upload fell behind. This recording was not submitted. Please try again."}});
    }
    finish();
  }

  std::mutex mutex_;
  std::string produced_;
  bool ended_ = false;
  int started_ = 0;
  std::thread thread_;
};

// mkdtemp writes the unique name over the X's in the string's own buffer, which is why the pattern
// is not const. The caller removes the folder.
inline std::filesystem::path make_dictation_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvira-dictation-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class DictationFixture : public ::testing::Test {
 public:
  static std::uint16_t started_service(local_service::LocalService& service) { return service.start(); }

  // Members are built in the order they are declared, not in the order written here. The service
  // must be started before dictations and config() use it, and config() also reads
  // server_key_store and config_home, so app has to stay declared below all of these.
  DictationFixture()
      : port_(started_service(service)),
        dictations(service, script, engine, local_service::bearer_token("test-access-token")),
        config_home(make_dictation_temp_folder()),
        app(shell, runtime, config()) {
    install_presentation(app);
  }

  // Work that uses the members is ended before the members go: first the microphone's thread, then
  // the main queue, the runtime and the service. The error_code form keeps a failed removal from
  // throwing out of the destructor.
  ~DictationFixture() override {
    microphone.join();
    shell.drain_main();
    runtime.stop();
    service.stop();
    std::error_code ec;
    std::filesystem::remove_all(config_home, ec);
  }

  AppConfig config() {
    AppConfig c;
    c.api_base_url = service.base_url();
    // "This computer" is the same in-process service here.
    c.local_api_base_url = service.base_url();
    c.site_base_url = "https://site.test";
    c.server_key_store = server_key_store;
    c.config_home = config_home;
    return c;
  }

  // The result starts as a failure, so a setup that was never run cannot pass. If the assertion
  // fails, GoogleTest skips the test body.
  void SetUp() override {
    Status result = fail("setup did not run");
    shell.run_on_main([&] { result = run_setup(app); });
    ASSERT_TRUE(result) << result.error();
    install_services();
  }

  // Starts from the defaults each time, so calling it again also undoes what a test has replaced.
  void install_services() {
    DictationServices s = default_dictation_services();
    // The desktop's media players are left alone (a test that pauses them scripts this).
    s.pause_media = nullptr;
    // Reads the token when asked, so a test can reset it after SetUp to play a signed-out user.
    s.access_token = [this](App&) -> Task<Result<std::string>> {
      if (!token) co_return fail("Sign in to connect this computer.");
      co_return *token;
    };
    s.start_capture = [this](App&, const std::string& name, bool sounds, const CaptureChannelPtr& channel,
                             const StopCell& stop) { microphone.start(name, sounds, channel, stop); };
    s.capture_focus_target = [](App&, const std::string&) { return FocusTarget{}; };
    s.deliver_text = [this](App&, const std::string& text, const std::string&, const FocusTarget&) {
      std::lock_guard lock(delivered_mutex);
      delivered.push_back(text);
      return json{{"inserted", true}, {"copied", false}, {"message", "ready"}};
    };
    set_dictation_services(app, s);
  }

  // Blocks until the command has answered. The promise is shared with the callback, so an answer
  // that comes after the 120 s limit still has a valid place to go.
  Result<json> invoke(std::string_view name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    std::string command(name);
    shell.post_to_main([this, command, args = std::move(args), answer] {
      invoke_command(app, command, args, [answer](Result<json> r) { answer->set_value(std::move(r)); });
    });
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the command " << command << " never settled";
      return fail("never settled");
    }
    return future.get();
  }

  // The phases published so far, in order.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named("dictation-state")) out.push_back(e.payload.value("phase", ""));
    return out;
  }
  json state() { return app.state().dictation.get(); }

  // Waits until the dictation has ended (no active record and a final phase).
  json wait_until_done(std::chrono::seconds deadline = std::chrono::seconds(120)) {
    // Both conditions are needed: a final phase from the previous dictation can still be showing
    // when a new one has become active.
    bool done = eventually(
        [&] {
          std::string phase = state().value("phase", "");
          return !is_dictation_active(app) && (phase == "success" || phase == "error" || phase == "idle");
        },
        deadline);
    EXPECT_TRUE(done) << "the dictation never ended; state " << state().dump();
    // From here the microphone's thread is finished, so produced() returns the complete recording.
    microphone.join();
    return state();
  }
  // Polls the current state, so a phase that passes between two looks can be missed; phases()
  // reads the recorded events instead.
  bool wait_for_phase(const std::string& phase, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    return eventually([&] { return state().value("phase", "") == phase; }, deadline);
  }

  // As after a crash: pending-result.json names `id` before the core starts (call before SetUp).
  void leave_pending_result(const std::string& id) {
    auto folder = config_folder(app.config());
    ASSERT_TRUE(folder);
    std::filesystem::create_directories(*folder);
    std::ofstream(*folder / "pending-result.json") << R"({"id":")" << id << R"("})";
  }

  std::filesystem::path pending_file() { return *config_folder(app.config()) / "pending-result.json"; }

  std::vector<std::string> delivered_texts() {
    std::lock_guard lock(delivered_mutex);
    return delivered;
  }

  // Shared with the core through config(), so a test can change the stored secret or refuse reads
  // while the core is running.
  std::shared_ptr<MemorySecretStore> server_key_store = std::make_shared<MemorySecretStore>();
  local_service::LocalService service;
  std::uint16_t port_;
  local_service::DictationScript script;
  // The engine's running guess from the audio so far; none when empty.
  local_service::ScriptedEngine::Partials partial_words;
  // Looks at partial_words on each call, so a test can set it after construction.
  local_service::ScriptedEngine engine{
      [this](std::string_view audio) { return partial_words ? partial_words(audio) : std::string(); }};
  local_service::Dictations dictations;
  FakeShell shell;
  Runtime runtime;
  std::filesystem::path config_home;
  App app;
  ScriptedMicrophone microphone;
  std::optional<std::string> token = std::string("test-access-token");
  std::mutex delivered_mutex;
  std::vector<std::string> delivered;
};

}  // namespace talvira::testing
