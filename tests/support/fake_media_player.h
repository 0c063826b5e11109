#pragma once
// A stand-in MPRIS media player (fake_media_player.py) as a child process on the test's
// session bus, with its controls. Needs the private bus of scripts/test-env.
//
// Started by the constructor, which waits until it owns org.mpris.MediaPlayer2.<name>;
// stopped by the destructor (or earlier by `vanish`). One process is one player, so a
// player that hangs is its process stopped, and one that quits is its process gone.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/glib_ref.h"

typedef struct _GDBusConnection GDBusConnection;

namespace talvira::testing {

class FakeMediaPlayer {
 public:
  // `status`: "Playing", "Paused" or "Stopped".
  FakeMediaPlayer(const std::string& name, const std::string& status);
  ~FakeMediaPlayer();
  FakeMediaPlayer(const FakeMediaPlayer&) = delete;
  FakeMediaPlayer& operator=(const FakeMediaPlayer&) = delete;

  const std::string& bus_name() const { return bus_name_; }

  // What the user does in the player itself; announced with PropertiesChanged.
  void set_status(const std::string& status);
  std::string status();
  // The Player methods it received, oldest first ("Pause", "Play", ...).
  std::vector<std::string> calls();

  // The player stops answering anything (its process is stopped), and answers again.
  void hang();
  void wake();
  // The player quits, as when it crashes or the user closes it.
  void vanish();

 private:
  std::string control(const char* method, const char* argument = nullptr);

  std::string bus_name_;
  pid_t pid_ = -1;
  GObjectRef<GDBusConnection> connection_;
};

}  // namespace talvira::testing
