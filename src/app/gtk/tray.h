#pragma once
// The tray icon and its menu, through libayatana-appindicator3 (or libappindicator3) loaded
// at run time, so a desktop with neither still runs the app. Made once by the start-up
// sequence and kept as long as the shell; main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/glib_ref.h"
#include "core/result.h"

namespace talvira {

class Tray {
 public:
  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon; `on_menu` gets the id of each menu item chosen ("show", "settings",
  // "cancel", "quit"). Refused when the library is missing or the icon was made already.
  Status build(std::function<void(std::string_view item)> on_menu);
  // The text the desktop shows on hover; false before `build` succeeded.
  bool set_tooltip(std::string_view tooltip);

 private:
  class Library;
  static void on_menu_item(GtkMenuItem* item, gpointer data);

  std::unique_ptr<Library> library_;
  GObjectRef<GObject> indicator_;
  std::vector<GtkWidget*> items_;  // the menu's items, which the menu owns
  std::function<void(std::string_view)> on_menu_;
};

}  // namespace talvira
