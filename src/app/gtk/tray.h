#pragma once
// The tray icon and its menu, through libayatana-appindicator3 (or libappindicator3) loaded
// at run time, so a desktop with neither still runs the app. Made once by the start-up
// sequence and kept as long as the shell; main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/glib_ref.h"
#include "core/result.h"
#include "spine/shell.h"

namespace talvira {

class Tray {
 public:
  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon with `menu`; `on_menu` gets the id of each item or option chosen.
  // Refused when the library is missing or the icon was made already.
  Status build(const std::vector<TrayEntry>& menu, std::function<void(std::string_view item)> on_menu);
  // The text the desktop shows on hover; false before `build` succeeded.
  bool set_tooltip(std::string_view tooltip);
  // Shell::set_tray_checked.
  bool set_checked(std::string_view submenu, std::string_view option);

 private:
  class Library;
  static void on_menu_item(GtkMenuItem* item, gpointer data);
  // Puts every option's check back as `set_checked` left it.
  void show_checks();

  std::unique_ptr<Library> library_;
  GObjectRef<GObject> indicator_;
  std::vector<GtkWidget*> items_;  // the menu's items and options, which the menu owns
  // Each submenu's options (check items drawn as radio items) and the one checked.
  struct Choice {
    std::vector<GtkWidget*> options;
    std::string checked;
  };
  std::map<std::string, Choice, std::less<>> choices_;
  // Set while the checks are changed here: GTK reports such a change as an activation.
  bool showing_checks_ = false;
  std::function<void(std::string_view)> on_menu_;
};

}  // namespace talvira
