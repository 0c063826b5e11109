#pragma once
// The windows' pages: each made when its window is first shown, the events sent while it
// loads held back and handed over once it has loaded, and both pages with their web
// process released once no window has been shown for the rest period. Main thread only.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/gtk/shell_windows.h"
#include "app/gtk/web_pages.h"

namespace talvira {

class App;

class PageHost {
 public:
  PageHost(ShellWindows& windows, bool automation, std::chrono::milliseconds rest_delay);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // The app whose commands the pages send; set before the first page is made.
  void attach(App& app);
  // The window's web view with its page, made now if it has none; null when the window or
  // the web part is missing. A page made late misses nothing: it reads the state snapshot
  // as it loads, and the events sent while it loads are handed over once it has loaded.
  GtkWidget* ensure_page(std::string_view label);
  // Sends an event (its script) to every page there is.
  void send_event(const std::string& name, const std::string& script);

  // What the windows tell it.
  void window_shown();
  void window_hidden();
  void window_destroyed(std::string_view label);

 private:
  bool make_web();
  void on_command(const std::string& text, std::function<void(const std::string&)> reply);
  void on_load_event(GtkWidget* view, std::string_view event);
  void release_pages();
  void arm_rest_timer();
  static gboolean on_rest(gpointer data);

  ShellWindows& windows_;
  const bool automation_;
  const std::chrono::milliseconds rest_delay_;
  App* app_ = nullptr;
  // The web part, loaded and made with the first page and dropped with the last, so no web
  // or network process runs while no page exists.
  std::unique_ptr<WebPages> web_;
  std::map<std::string, GtkWidget*, std::less<>> views_;
  // Events for a page that is still loading (its listeners are not in place yet), the
  // latest of each name in the order sent; handed over once it has loaded. A label is here
  // from the moment its page is made until that page has loaded.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> early_events_;
  guint rest_timer_ = 0;  // armed while no window is shown and pages exist
};

}  // namespace talvira
