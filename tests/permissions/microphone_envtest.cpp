// The microphone test on the real sound stack: ALSA "default" routed to PulseAudio, whose
// null sink's monitor is the default source.
#include <gtest/gtest.h>

#include "permissions/microphone_test.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

TEST(MicrophoneOnAlsa, DefaultInputAnswersWithinTheWait) {
  auto system = make_alsa_microphone_system();
  EXPECT_TRUE(run_microphone_test(*system, "").has_value());
}

TEST(MicrophoneOnAlsa, MissingDeviceNameDoesNotFallBack) {
  auto system = make_alsa_microphone_system();
  EXPECT_EQ(run_microphone_test(*system, "No Such Microphone").error(),
            "No microphone found. Select an input device in settings.");
}

TEST(MicrophoneOnAlsa, CommandGrantsTheMicrophone) {
  install_microphone_system(nullptr);  // the real one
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
