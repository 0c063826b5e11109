#include <gtest/gtest.h>

#include <thread>

#include "portal/portal_bus.h"
#include "shortcuts/portal.h"
#include "shortcuts/shortcut_state.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

TEST(PreferredTrigger, KeepsUpperCaseModifierNamesWhateverTheSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Alt+Space", "CTRL+ALT+space"},
      {"Command+Shift+K", "SUPER+SHIFT+K"},
      {"Control+Alt+Shift+F12", "CTRL+ALT+SHIFT+F12"},
      {"Command+Control+Alt+Space", "SUPER+CTRL+ALT+space"},
      {"Alt+ArrowUp", "ALT+ArrowUp"},
      {"Control+7", "CTRL+7"},
      // KDE binds nothing for lower-case modifier names, so every accepted spelling of a
      // modifier is offered upper-case.
      {"control+alt+space", "CTRL+ALT+space"},
      {"ctrl+alt+k", "CTRL+ALT+K"},
      {"Ctrl + Option + Space", "CTRL+ALT+space"},
      // What does not parse gets the plain replacements, each occurrence once.
      {"Control+Control", "CTRL+CTRL"},
      {"Alt+Alt", "ALT+ALT"},
  };
  for (const auto& [shortcut, trigger] : cases) EXPECT_EQ(preferred_trigger(shortcut), trigger) << shortcut;
}

TEST(RequestPath, IsBuiltFromTheSenderAndTheToken) {
  EXPECT_EQ(portal::request_path(":1.42", "talvira_1"), "/org/freedesktop/portal/desktop/request/1_42/talvira_1");
  EXPECT_EQ(portal::request_path(":12.3456", "t"), "/org/freedesktop/portal/desktop/request/12_3456/t");
}

// An older portal session about to publish its outcome while a newer shortcut takes over
// (the generation moves on while the state's lock is held, as applying a shortcut does):
// the older outcome must not overwrite the newer "waiting" state.
TEST(PortalState, AnOlderSessionNeverOverwritesANewerState) {
  testing::Harness h;
  ASSERT_TRUE(h.setup().has_value());
  AppState& s = h.app.state();
  const std::uint64_t older = s.shortcut_generation.load();
  std::thread session;
  {
    auto lock = s.shortcut.lock();
    session = std::thread([&] { set_shortcut_state_for(h.app, older, true, "Ctrl+Alt+Space"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session reaches its write
    s.shortcut_generation.fetch_add(1);
    s.shortcut.unsafe_value() = json{{"available", false}, {"description", "Waiting for system shortcut approval…"}};
  }
  session.join();
  EXPECT_EQ(s.shortcut.get().value("description", ""), "Waiting for system shortcut approval…");
  EXPECT_TRUE(set_shortcut_state_for(h.app, older + 1, true, "Ctrl+Alt+Space"));
  EXPECT_EQ(s.shortcut.get().value("available", false), true);
}

}  // namespace
}  // namespace talvira
