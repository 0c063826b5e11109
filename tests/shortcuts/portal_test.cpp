#include <gtest/gtest.h>

#include "shortcuts/portal.h"
#include "shortcuts/portal_bus.h"

namespace talvira {
namespace {

TEST(PreferredTrigger, RewritesTheMainWindowSpellingsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Alt+Space", "CTRL+ALT+space"},
      {"Command+Shift+K", "SUPER+SHIFT+K"},
      {"Control+Alt+Shift+F12", "CTRL+ALT+SHIFT+F12"},
      {"Alt+ArrowUp", "ALT+ArrowUp"},
      {"Control+7", "CTRL+7"},
      // The rewrite is case-sensitive: other spellings are offered as they are.
      {"control+alt+space", "control+alt+space"},
      {"Ctrl+Space", "Ctrl+space"},
      // Every occurrence, in order: "Control" first, so "Control" never becomes "CTRL" twice.
      {"Control+Control", "CTRL+CTRL"},
      {"Alt+Alt", "ALT+ALT"},
  };
  for (const auto& [shortcut, trigger] : cases) EXPECT_EQ(preferred_trigger(shortcut), trigger) << shortcut;
}

TEST(RequestPath, IsBuiltFromTheSenderAndTheToken) {
  EXPECT_EQ(portal::request_path(":1.42", "talvira_1"), "/org/freedesktop/portal/desktop/request/1_42/talvira_1");
  EXPECT_EQ(portal::request_path(":12.3456", "t"), "/org/freedesktop/portal/desktop/request/12_3456/t");
}

}  // namespace
}  // namespace talvira
