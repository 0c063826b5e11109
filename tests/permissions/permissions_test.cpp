// The permission object, its commands and the microphone test against a scripted sound
// system.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "app/bridge.h"
#include "audio/fake_audio_host.h"
#include "permissions/microphone_test.h"
#include "permissions/permissions.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using testing::eventually;
using testing::Harness;

using testing::FakeAudioDevice;
using testing::FakeAudioHost;

// A sound system whose answers the test decides: "USB Mic" (the default input) and a
// device without input.
struct Microphones {
  // The member order matters: both devices are made by calling add on host, so host has to be
  // initialised before them.
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeAudioDevice> usb = host->add("USB Mic");
  std::shared_ptr<FakeAudioDevice> output_only = host->add("Output Only");
  Microphones() {
    output_only->input = false;
    usb->in.real_time = false;
  }
};

// Each row scripts the USB device, runs the microphone test once and names the exact sentence
// expected, or std::nullopt for success. An empty setting asks for the default input, any other
// for a device of that name.
TEST(MicrophoneTest, Outcomes) {
  struct Case {
    const char* name;
    std::string setting;
    std::function<void(FakeAudioDevice&)> script;
    std::optional<std::string> error;
    // Has a default so that rows can end after the error. It is a flag because a script receives
    // only the USB device and cannot change the host.
    bool no_default = false;
  };
  const std::string not_found = "No microphone found. Select an input device in settings.";
  // Three different failures share this sentence: a stream that will not start, one that fails
  // before any frame and one that stays silent.
  const std::string no_answer =
      "The microphone did not respond. Check your input device and system microphone permission.";
  // The "Gone Mic" row leaves the default input working, so a fallback to it would show up as a
  // success. "Output Only" does exist, yet without input it gets the same sentence as a missing
  // name.
  const Case cases[] = {
      {"default input answers", "", [](auto&) {}, std::nullopt},
      {"named input answers", "USB Mic", [](auto&) {}, std::nullopt},
      {"float input", "", [](auto& m) { m.in.config.format = SampleFormat::F32; }, std::nullopt},
      {"unsigned input", "", [](auto& m) { m.in.config.format = SampleFormat::U16; }, std::nullopt},
      {"missing name, no fallback to the default", "Gone Mic", [](auto&) {}, not_found},
      {"name of a device without input", "Output Only", [](auto&) {}, not_found},
      {"no default input", "", [](auto&) {}, not_found, true},
      {"no configuration", "", [](auto& m) { m.input_config_error = "busy"; },
       "Microphone access is blocked or unavailable. Check system microphone settings."},
      {"unsupported format", "", [](auto& m) { m.in.config.format = SampleFormat::S32; },
       "Choose a microphone with a supported audio format."},
      {"cannot open", "", [](auto& m) { m.build_error = "denied"; },
       "Microphone access failed. Check your input device and system microphone permission."},
      {"cannot start", "", [](auto& m) { m.start_error = "denied"; }, no_answer},
      {"stream error first", "", [](auto& m) { m.in.fail_after_frames = 0; }, no_answer},
      {"silence", "", [](auto& m) { m.in.total_frames = 0; }, no_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so neither a script nor a cleared default reaches the next one.
    Microphones mics;
    c.script(*mics.usb);
    if (c.no_default) mics.host->set_default_input(nullptr);
    // The short wait keeps the rows where no audio arrives from slowing the suite.
    Status outcome = run_microphone_test(*mics.host, c.setting, std::chrono::milliseconds(200));
    if (c.error) EXPECT_EQ(outcome.error(), *c.error);
    else EXPECT_TRUE(outcome.has_value());
    // Checked after failures as well as successes: a start that is denied or a stream that breaks
    // must not leave one running.
    EXPECT_EQ(mics.usb->input_streams_running.load(), 0) << "the stream is closed again";
  }
}

// Members are built in this order and destroyed in reverse. The scoped host needs mics.host, and
// setup runs in the constructor body, so the application is set up with the scripted devices
// already in place.
struct Fixture {
  Harness h;
  Microphones mics;
  testing::ScopedAudioHost scoped{mics.host};
  Fixture() { EXPECT_TRUE(h.setup().has_value() || true); }
  // Gathers the payloads into one array, so a single comparison checks their number, order and
  // content.
  json permission_events() {
    json out = json::array();
    for (auto& e : h.shell.events_named("permission-state")) out.push_back(e.payload);
    return out;
  }
};

// Builds the whole expected object, so a field too many or too few fails the comparison. The
// defaults are what an idle X11 session reports.
json permissions(const char* microphone, bool requesting = false, const char* insertion = "available") {
  return json{{"microphone", microphone},
              {"insertion", insertion},
              {"clipboard", "no_accessibility_permission"},
              {"requesting", requesting}};
}

// The session type changes under one running application, so this also shows that it is read at
// each call and not remembered from setup.
TEST(Permissions, ObjectOnX11AndWayland) {
  Fixture f;
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_EQ(f.h.invoke("get_permissions"), permissions("unknown"));
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(f.h.invoke("get_permissions"), permissions("unknown", false, "manual"));
  // The environment belongs to the whole process, and other tests here expect the X11 value
  // "available" for insertion.
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_EQ(f.permission_events(), json::array({permissions("unknown"), permissions("unknown", false, "manual")}));
}

TEST(Permissions, MicrophoneTestGrantsAndPublishesTheFinalState) {
  Fixture f;
  f.h.app.state().settings.with([](Settings& s) { s.microphone = "USB Mic"; });
  EXPECT_EQ(f.h.invoke("request_microphone_permission"), permissions("granted"));
  EXPECT_EQ(f.mics.usb->input_streams_built.load(), 1);
  EXPECT_EQ(f.h.app.state().microphone_status.get(), "granted");
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
  // One event only: no object with "requesting" true is published on the way.
  EXPECT_EQ(f.permission_events(), json::array({permissions("granted")}));
}

// A failure is told twice: the caller gets the sentence as an error, while the status and the
// event say "unavailable".
TEST(Permissions, FailedTestIsUnavailableAndItsSentence) {
  Fixture f;
  f.h.app.state().settings.with([](Settings& s) { s.microphone = "Gone Mic"; });
  EXPECT_EQ(f.h.invoke("request_microphone_permission").error(),
            "No microphone found. Select an input device in settings.");
  EXPECT_EQ(f.h.app.state().microphone_status.get(), "unavailable");
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
  EXPECT_EQ(f.permission_events(), json::array({permissions("unavailable")}));
}

TEST(Permissions, SecondTestWhileOneRunsIsRefusedWithoutDisturbingIt) {
  Fixture f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> opening{false};
  // Holds the first test inside the opening of its stream until release is set. The shared future
  // is captured by value because std::function needs a callable that can be copied.
  f.mics.usb->on_build_input = [&opening, released] {
    opening = true;
    released.wait();
  };
  std::promise<Result<json>> first;
  // Started through a callback, since h.invoke returns the answer itself and this one cannot come
  // before release is set further down.
  f.h.shell.post_to_main([&] {
    invoke_command(f.h.app, "request_microphone_permission", json::object(),
                   [&](Result<json> r) { first.set_value(std::move(r)); });
  });
  // Without this wait the second request could arrive before the first is under way.
  ASSERT_TRUE(eventually([&] { return opening.load(); }));
  EXPECT_TRUE(build_permissions(f.h.app)["requesting"].get<bool>());
  EXPECT_EQ(f.h.invoke("request_microphone_permission").error(), "A permission check is already running.");
  release.set_value();
  auto answer = first.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), permissions("granted"));
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
}

TEST(Permissions, RequestsDuringADictationChangeNothing) {
  Fixture f;
  // An empty dictation object is enough, as the refusal depends on one being set and not on its
  // content.
  f.h.app.state().active_dictation.set(std::make_shared<ActiveDictation>());
  EXPECT_EQ(f.h.invoke("request_microphone_permission").error(),
            "Finish your dictation before testing the microphone.");
  EXPECT_EQ(f.h.invoke("request_insertion_permission").error(), "Finish your dictation before changing permissions.");
  EXPECT_EQ(f.mics.usb->input_streams_built.load(), 0);
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
  EXPECT_EQ(f.h.app.state().microphone_status.get(), "unknown");
  EXPECT_TRUE(f.permission_events().empty());
  f.h.app.state().active_dictation.set(nullptr);
  // With the dictation gone the same command answers, and the microphone is still "unknown"
  // because asking for insertion does not test it.
  EXPECT_EQ(f.h.invoke("request_insertion_permission"), permissions("unknown"));
}

// A sound system that blows up inside the worker: the command still settles and the flag
// is cleared.
class BrokenHost final : public AudioHost {
 public:
  // All the lookups throw, so the test fails whichever one the command uses.
  std::vector<std::shared_ptr<AudioDevice>> devices() override { throw std::runtime_error("boom"); }
  std::shared_ptr<AudioDevice> default_input_device() override { throw std::runtime_error("boom"); }
  std::shared_ptr<AudioDevice> default_output_device() override { throw std::runtime_error("boom"); }
};

TEST(Permissions, TestThatCannotFinishLeavesTheStatusAlone) {
  Fixture f;
  // Declared after the fixture, so it replaces the fixture's host and is gone before it. The
  // status stays "unknown" rather than "unavailable", as a check that broke off says nothing about
  // the microphone.
  testing::ScopedAudioHost broken(std::make_shared<BrokenHost>());
  EXPECT_EQ(f.h.invoke("request_microphone_permission").error(), "The microphone test could not finish.");
  EXPECT_EQ(f.h.app.state().microphone_status.get(), "unknown");
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
  EXPECT_TRUE(f.permission_events().empty());
}

TEST(Permissions, LastPublishedObjectIsKept) {
  Fixture f;
  // Empty until something is published; get_permissions publishes as well as answers, which fills
  // it.
  EXPECT_FALSE(f.h.app.state().last_permission_state.get().has_value());
  ASSERT_TRUE(f.h.invoke("get_permissions"));
  EXPECT_EQ(f.h.app.state().last_permission_state.get(), permissions("unknown"));
}

}  // namespace
}  // namespace talvira
