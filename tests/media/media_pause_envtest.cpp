// Pausing media players while the user dictates, against stand-in MPRIS players
// (fake_media_player.py) on the private session bus of scripts/test-env: how each player
// ends by what it was doing and what the user did meanwhile, a player that hangs, one that
// quits mid-dictation (and one started again under its name), and a resume asked for
// while the pause is still under way. A pause is over, here, when quitting would no longer
// wait for it (wait_for_running_threads).
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/running_threads.h"
#include "media/media_pause.h"
#include "support/fake_media_player.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeMediaPlayer;
using Calls = std::vector<std::string>;

class MediaPause : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing of a pause may complain: a player that quits or hangs is no warning.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  }
  void TearDown() override { EXPECT_TRUE(wait_for_running_threads(10s)) << "a pause was never over"; }

  testing::FakeShell shell;
  Runtime runtime;
  App app{shell, runtime, AppConfig{}};
};

TEST_F(MediaPause, EachPlayerEndsAsTheUserLeftIt) {
  struct Case {
    const char* name;
    const char* at_start;
    Calls meanwhile;  // what the user does in the player while the dictation runs
    Calls asked;      // the Player methods it received
    const char* at_end;
  };
  const Case cases[] = {
      {"playing", "Playing", {}, {"Pause", "Play"}, "Playing"},
      {"already paused", "Paused", {}, {}, "Paused"},
      {"stopped", "Stopped", {}, {}, "Stopped"},
      {"played and paused again by the user", "Playing", {"Playing", "Paused"}, {"Pause"}, "Paused"},
      {"stopped by the user", "Playing", {"Stopped"}, {"Pause"}, "Stopped"},
      {"played on by the user", "Playing", {"Playing"}, {"Pause"}, "Playing"},
  };
  // All at once, as on a desktop with several players.
  std::vector<std::unique_ptr<FakeMediaPlayer>> players;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    players.push_back(std::make_unique<FakeMediaPlayer>("case" + std::to_string(i), cases[i].at_start));

  auto resume = pause_playing_media(app);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (std::string_view(cases[i].at_start) != "Playing") continue;
    ASSERT_TRUE(eventually([&] { return players[i]->status() == "Paused"; })) << cases[i].name << " was not paused";
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    for (const std::string& status : cases[i].meanwhile) players[i]->set_status(status);
  resume();
  ASSERT_TRUE(wait_for_running_threads(10s));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(players[i]->calls(), cases[i].asked);
    EXPECT_EQ(players[i]->status(), cases[i].at_end);
  }
}

TEST_F(MediaPause, AHungPlayerIsLeftAloneAndThePauseDoesNotWaitForIt) {
  FakeMediaPlayer hung("hung", "Playing");
  FakeMediaPlayer hangs_later("hangs_later", "Playing");
  hung.hang();
  auto resume = pause_playing_media(app);
  // The pause cannot be over before the hung player's 200 ms are: the call came back
  // without waiting for any player.
  EXPECT_FALSE(wait_for_running_threads(0ms)) << "the pause waited for the players";
  ASSERT_TRUE(eventually([&] { return hangs_later.status() == "Paused"; }));
  hangs_later.hang();
  resume();
  ASSERT_TRUE(wait_for_running_threads(10s));

  hung.wake();
  hangs_later.wake();
  EXPECT_EQ(hung.calls(), Calls{});
  EXPECT_EQ(hung.status(), "Playing");
  // It did not answer when the dictation ended, so it was not played.
  EXPECT_EQ(hangs_later.calls(), Calls{"Pause"});
}

TEST_F(MediaPause, APlayerThatQuitsMidDictationIsForgottenAndItsSuccessorLeftAlone) {
  auto quitter = std::make_unique<FakeMediaPlayer>("quitter", "Playing");
  FakeMediaPlayer other("other", "Playing");
  auto resume = pause_playing_media(app);
  ASSERT_TRUE(eventually([&] { return quitter->status() == "Paused" && other.status() == "Paused"; }));
  quitter->vanish();
  // The user starts it again: under the same name, paused, and none of ours.
  FakeMediaPlayer again("quitter", "Paused");
  resume();
  ASSERT_TRUE(wait_for_running_threads(10s));

  EXPECT_EQ(again.calls(), Calls{});
  EXPECT_EQ(again.status(), "Paused");
  EXPECT_EQ(other.calls(), (Calls{"Pause", "Play"}));
  EXPECT_EQ(other.status(), "Playing");
}

TEST_F(MediaPause, AResumeAskedWhileThePauseIsUnderWayComesAfterIt) {
  struct Case {
    const char* name;
    bool call;  // the action called, or only dropped
  };
  const Case cases[] = {{"resumed at once", true}, {"action dropped at once", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(round++);
    // Keeps the pause under way for its 200 ms.
    FakeMediaPlayer slow("slow" + suffix, "Playing");
    slow.hang();
    FakeMediaPlayer music("music" + suffix, "Playing");
    {
      auto resume = pause_playing_media(app);
      if (c.call) resume();
    }
    ASSERT_TRUE(wait_for_running_threads(10s));
    EXPECT_EQ(music.calls(), (Calls{"Pause", "Play"}));
    EXPECT_EQ(music.status(), "Playing");
    slow.wake();
  }
}

}  // namespace
}  // namespace talvira
