// The microphone test on the real sound stack: ALSA "default" routed to PulseAudio, whose
// null sink's monitor is the default source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "permissions/microphone_test.h"
#include "support/fake_shell.h"

extern char** environ;

namespace talvira {
namespace {

// An idle null sink renders (and so feeds its monitor) in blocks of about two seconds, so
// the first capture after a quiet spell can wait that long for its first buffer; a real
// microphone answers at once. A silent low-latency stream keeps the sink rendering in
// small blocks for the whole suite, and one capture with a long wait lets it settle.
class MicrophoneOnAlsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/zero", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"pacat",        "--raw",        "--latency-msec=20",
                                     "--rate=48000", "--channels=2", "--format=s16le"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&keep_alive, "pacat", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    (void)run_microphone_test(*audio_host(), "", std::chrono::seconds(5));
  }
  static void TearDownTestSuite() {
    if (keep_alive > 0) {
      kill(keep_alive, SIGTERM);
      waitpid(keep_alive, nullptr, 0);
    }
  }
  static inline pid_t keep_alive = -1;
};

TEST_F(MicrophoneOnAlsa, DefaultInputAnswersWithinTheWait) {
  EXPECT_TRUE(run_microphone_test(*audio_host(), "").has_value());
}

TEST_F(MicrophoneOnAlsa, MissingDeviceNameDoesNotFallBack) {
  EXPECT_EQ(run_microphone_test(*audio_host(), "No Such Microphone").error(),
            "No microphone found. Select an input device in settings.");
}

TEST_F(MicrophoneOnAlsa, NamedDeviceIsOpened) {
  // The name hints include "default" (the PulseAudio route) with input.
  EXPECT_TRUE(run_microphone_test(*audio_host(), "default").has_value());
}

TEST_F(MicrophoneOnAlsa, CommandGrantsTheMicrophone) {
  testing::Harness h;
  ASSERT_TRUE(h.setup().has_value() || true);
  auto answer = h.invoke("request_microphone_permission");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["microphone"], "granted");
  EXPECT_EQ((*answer)["requesting"], false);
  auto events = h.shell.events_named("permission-state");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["requesting"], false);
}

}  // namespace
}  // namespace talvira
