// Pausing media with no session bus to ask: both halves come back, and the pause is over
// at once (quitting never waits for it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/running_threads.h"
#include "media/media_pause.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using namespace std::chrono_literals;

TEST(MediaPauseWithoutABus, BothHalvesComeBackAndThePauseIsOver) {
  // Before the media thread's first connection, so it never finds one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvira-no-session-bus", 1);
  testing::FakeShell shell;
  Runtime runtime;
  App app{shell, runtime, AppConfig{}};
  for (bool call : {true, false}) {
    SCOPED_TRACE(call ? "resumed" : "dropped");
    {
      auto resume = pause_playing_media(app);
      if (call) resume();
    }
    EXPECT_TRUE(wait_for_running_threads(10s));
  }
}

}  // namespace
}  // namespace talvira
