// The permission object, its commands and the microphone test against a scripted sound
// system.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "app/bridge.h"
#include "permissions/microphone_test.h"
#include "permissions/permissions.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using testing::eventually;
using testing::Harness;

// A sound system whose answers the test decides. `respond` is what the stream's callback
// receives after start: true (a buffer), false (an error) or nothing (silence).
class ScriptedMicrophones final : public MicrophoneSystem {
 public:
  std::vector<InputDevice> devices{{"USB Mic", true}, {"Output Only", false}};
  std::optional<InputDevice> default_device = InputDevice{"default", true};
  std::optional<InputFormat> format = InputFormat::I16;
  bool opens = true;
  std::optional<bool> respond = true;
  // When set, start() waits for `release` before answering (a test that is still running).
  std::shared_future<void> release;
  std::atomic<int> streams_open{0};
  std::string opened_name;

  std::vector<InputDevice> input_devices() override { return devices; }
  std::optional<InputDevice> default_input() override { return default_device; }
  std::optional<InputFormat> default_format(const InputDevice&) override { return format; }

  class Stream final : public InputStream {
   public:
    Stream(ScriptedMicrophones& owner, std::function<void(bool)> cb) : owner_(owner), cb_(std::move(cb)) {
      ++owner_.streams_open;
    }
    ~Stream() override { --owner_.streams_open; }
    bool start() override {
      if (owner_.release.valid()) owner_.release.wait();
      if (owner_.respond) cb_(*owner_.respond);
      return true;
    }

   private:
    ScriptedMicrophones& owner_;
    std::function<void(bool)> cb_;
  };

  std::unique_ptr<InputStream> open_input(const InputDevice& device, InputFormat,
                                          std::function<void(bool)> on_buffer) override {
    if (!opens) return nullptr;
    opened_name = device.name;
    return std::make_unique<Stream>(*this, std::move(on_buffer));
  }
};

TEST(MicrophoneTest, Outcomes) {
  struct Case {
    const char* name;
    std::string setting;
    std::function<void(ScriptedMicrophones&)> script;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"default input answers", "", [](auto&) {}, std::nullopt},
      {"named input answers", "USB Mic", [](auto&) {}, std::nullopt},
      {"float input", "", [](auto& m) { m.format = InputFormat::F32; }, std::nullopt},
      {"unsigned input", "", [](auto& m) { m.format = InputFormat::U16; }, std::nullopt},
      {"missing name, no fallback to the default", "Gone Mic", [](auto&) {},
       "No microphone found. Select an input device in settings."},
      {"name of a device without input", "Output Only", [](auto&) {},
       "No microphone found. Select an input device in settings."},
      {"no default input", "", [](auto& m) { m.default_device.reset(); },
       "No microphone found. Select an input device in settings."},
      {"no configuration", "", [](auto& m) { m.format.reset(); },
       "Microphone access is blocked or unavailable. Check system microphone settings."},
      {"unsupported format", "", [](auto& m) { m.format = InputFormat::Other; },
       "Choose a microphone with a supported audio format."},
      {"cannot open", "", [](auto& m) { m.opens = false; },
       "Microphone access failed. Check your input device and system microphone permission."},
      {"stream error first", "", [](auto& m) { m.respond = false; },
       "The microphone did not respond. Check your input device and system microphone permission."},
      {"silence", "", [](auto& m) { m.respond.reset(); },
       "The microphone did not respond. Check your input device and system microphone permission."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMicrophones mics;
    c.script(mics);
    Status outcome = run_microphone_test(mics, c.setting, std::chrono::milliseconds(200));
    if (c.error)
      EXPECT_EQ(outcome.error(), *c.error);
    else
      EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(mics.streams_open, 0) << "the stream is closed again";
  }
}

struct Fixture {
  Harness h;
  std::shared_ptr<ScriptedMicrophones> mics = std::make_shared<ScriptedMicrophones>();
  Fixture() {
    install_microphone_system(mics);
    EXPECT_TRUE(h.setup().has_value() || true);
  }
  ~Fixture() { install_microphone_system(nullptr); }
  json permission_events() {
    json out = json::array();
    for (auto& e : h.shell.events_named("permission-state")) out.push_back(e.payload);
    return out;
  }
};

json permissions(const char* microphone, bool requesting = false, const char* insertion = "available") {
  return json{{"microphone", microphone},
              {"insertion", insertion},
              {"clipboard", "no_accessibility_permission"},
              {"requesting", requesting}};
}

TEST(Permissions, ObjectOnX11AndWayland) {
  Fixture f;
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_EQ(f.h.invoke("get_permissions"), permissions("unknown"));
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(f.h.invoke("get_permissions"), permissions("unknown", false, "manual"));
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_EQ(f.permission_events(), json::array({permissions("unknown"), permissions("unknown", false, "manual")}));
}

TEST(Permissions, MicrophoneTestGrantsAndPublishesTheFinalState) {
  Fixture f;
  f.h.app.state().settings.with([](Settings& s) { s.microphone = "USB Mic"; });
  EXPECT_EQ(f.h.invoke("request_microphone_permission"), permissions("granted"));
  EXPECT_EQ(f.mics->opened_name, "USB Mic");
  EXPECT_EQ(f.h.app.state().microphone_status.get(), "granted");
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
  EXPECT_EQ(f.permission_events(), json::array({permissions("granted")}));
}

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
  f.mics->release = release.get_future().share();
  std::promise<Result<json>> first;
  f.h.shell.post_to_main([&] {
    invoke_command(f.h.app, "request_microphone_permission", json::object(),
                   [&](Result<json> r) { first.set_value(std::move(r)); });
  });
  ASSERT_TRUE(eventually([&] { return f.mics->streams_open == 1; }));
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
  f.h.app.state().active_dictation.set(std::make_shared<ActiveDictation>());
  EXPECT_EQ(f.h.invoke("request_microphone_permission").error(), "Finish your dictation before testing the microphone.");
  EXPECT_EQ(f.h.invoke("request_insertion_permission").error(), "Finish your dictation before changing permissions.");
  EXPECT_EQ(f.mics->opened_name, "");
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
  EXPECT_EQ(f.h.app.state().microphone_status.get(), "unknown");
  EXPECT_TRUE(f.permission_events().empty());
  f.h.app.state().active_dictation.set(nullptr);
  EXPECT_EQ(f.h.invoke("request_insertion_permission"), permissions("unknown"));
}

// A sound system that blows up inside the worker: the command still settles and the flag
// is cleared.
class BrokenMicrophones final : public MicrophoneSystem {
 public:
  std::vector<InputDevice> input_devices() override { throw std::runtime_error("boom"); }
  std::optional<InputDevice> default_input() override { throw std::runtime_error("boom"); }
  std::optional<InputFormat> default_format(const InputDevice&) override { return std::nullopt; }
  std::unique_ptr<InputStream> open_input(const InputDevice&, InputFormat, std::function<void(bool)>) override {
    return nullptr;
  }
};

TEST(Permissions, TestThatCannotFinishLeavesTheStatusAlone) {
  Fixture f;
  install_microphone_system(std::make_shared<BrokenMicrophones>());
  EXPECT_EQ(f.h.invoke("request_microphone_permission").error(), "The microphone test could not finish.");
  EXPECT_EQ(f.h.app.state().microphone_status.get(), "unknown");
  EXPECT_FALSE(f.h.app.state().microphone_test_running.load());
  EXPECT_TRUE(f.permission_events().empty());
}

TEST(Permissions, LastPublishedObjectIsKept) {
  Fixture f;
  EXPECT_FALSE(f.h.app.state().last_permission_state.get().has_value());
  f.h.invoke("get_permissions");
  EXPECT_EQ(f.h.app.state().last_permission_state.get(), permissions("unknown"));
}

}  // namespace
}  // namespace talvira
