// Typing on a real GNOME desktop: headless mutter, xdg-desktop-portal with its GNOME
// backend, and foot as the target, from `scripts/test-env --wayland`. The consent dialog
// is answered through mutter's own remote-desktop interface, as a user's keys would. The
// text is read back from what foot received. Skipped on the X11 test desktop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "output/delivery.h"
#include "permissions/permissions.h"
#include "support/gnome_desktop.h"

namespace talvira {
namespace {

using testing::eventually;
using testing::Foot;
using testing::Harness;

json delivery(bool inserted, bool copied, const char* message) {
  return json{{"inserted", inserted}, {"copied", copied}, {"message", message}};
}

TEST(WaylandDesktop, AfterOneConsentTranscriptsArriveExactlyAndUnmappableTextTypesNothing) {
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("TALVIRA_TEST_ENV"))
    GTEST_SKIP() << "needs the headless GNOME desktop of scripts/test-env --wayland";
  ASSERT_STREQ(std::getenv("XDG_SESSION_TYPE"), "wayland");

  Harness h;
  ASSERT_TRUE(h.setup());
  ASSERT_TRUE(testing::start_gtk_on_main(h));
  auto allowed = testing::allow_typing_through_dialog(h);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ((*allowed)["insertion"], "granted");

  Foot foot(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "foot-received.txt");
  const std::string first = "Hello, Wayland! It's 12:30 (ok?) ~/a_b+c=d\nsecond line\ttabbed\n";
  EXPECT_EQ(deliver_text(h.app, first, "insert", {}), delivery(true, false, "ready"));
  EXPECT_TRUE(eventually([&] { return foot.received() == first; })) << "received: " << foot.received();

  // The default US layout has no "ü" and no "字": nothing of this text may arrive. The
  // sentinel typed after it shows that nothing did.
  EXPECT_EQ(deliver_text(h.app, "Grüße, 5 € 字\n", "insert", {}), delivery(false, false, "clipboard_required"));
  const std::string sentinel = "end\n";
  EXPECT_EQ(deliver_text(h.app, sentinel, "insert", {}), delivery(true, false, "ready"));
  EXPECT_TRUE(eventually([&] { return foot.received() == first + sentinel; })) << "received: " << foot.received();
}

}  // namespace
}  // namespace talvira
