/*
 * Checks how a GNOME version string becomes a major number, and how facts about a Wayland desktop
 * lead to the route Portal, Gnome or Command. Both are tables of plain values, so no desktop has
 * to be running.
 */
#include "shortcuts/desktop_shortcuts.h"

#include <gtest/gtest.h>

namespace talvira {
namespace {

TEST(GnomeMajorVersion, ReadsTheNumberBeforeTheFirstDot) {
  // Only digits may stand before the first dot or the end: "49.alpha.1" gives 49 and "43x"
  // nothing. The nine digits of "123456789.0" are refused too.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"43.9", 43},           {"48.beta", 48},
      {"49.alpha.1", 49},     {"50", 50},
      {"3.38.4", 3},          {"", std::nullopt},
      {"beta", std::nullopt}, {".43", std::nullopt},
      {"43x", std::nullopt},  {"123456789.0", std::nullopt},
  };
  for (const auto& [version, major] : cases) EXPECT_EQ(gnome_major_version(version), major) << version;
}

TEST(WaylandShortcutRoute, GnomeBefore48OffersItsOwnSettingsWhateverThePortalSays) {
  using enum WaylandShortcuts;
  struct Case {
    const char* what;
    ShortcutRouteFacts facts;
    WaylandShortcuts route;
  };
  // Fields left out keep their defaults, as with the shell that did not answer. A failed bind
  // turns GNOME 49 to its own settings, but leaves other desktops on Portal.
  const Case cases[] = {
      {"GNOME 43 with KDE's backend offering the portal", {.portal = true, .gnome = true, .shell = 43}, Gnome},
      {"GNOME 47 with another backend", {.portal = true, .gnome = true, .shell = 47}, Gnome},
      {"GNOME 43 with its own backend alone", {.portal = false, .gnome = true, .shell = 43}, Gnome},
      {"GNOME 48 with its own portal", {.portal = true, .gnome = true, .shell = 48}, Portal},
      {"GNOME 49 whose portal failed to bind",
       {.portal = true, .gnome = true, .shell = 49, .portal_failed = true},
       Gnome},
      {"GNOME 48 without the portal", {.portal = false, .gnome = true, .shell = 48}, Gnome},
      {"GNOME whose shell did not answer", {.portal = true, .gnome = true}, Portal},
      {"KDE Plasma", {.portal = true}, Portal},
      {"a desktop whose portal failed to bind, not GNOME", {.portal = true, .portal_failed = true}, Portal},
      {"a compositor without the portal", {}, Command},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_wayland_shortcuts(c.facts), c.route) << c.what;
}

}  // namespace
}  // namespace talvira
