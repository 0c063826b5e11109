#pragma once
// The app's two windows, main and overlay: made once at start, hidden rather than closed,
// and kept until the application ends. Their pages are the page host's; this holds the
// windows themselves. Main thread only, except `is_active`.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace talvira {

struct WindowSpec {
  const char* label;
  const char* page;
  const char* title;
  int width, height;
  int min_width, min_height;  // 0: none
  bool main;
  const char* background;
};

// Where a window's page comes from and how it looks before the page paints; null for a
// label that names no window.
const WindowSpec* window_spec(std::string_view label);

class ShellWindows {
 public:
  // What the page host hears of the windows.
  struct Listener {
    std::function<void()> shown;                      // a window was shown
    std::function<void()> hidden;                     // a window was hidden
    std::function<void(std::string_view)> destroyed;  // a window is gone for good
  };

  ShellWindows() = default;
  ~ShellWindows();
  ShellWindows(const ShellWindows&) = delete;
  ShellWindows& operator=(const ShellWindows&) = delete;

  // Makes both windows, hidden, owned by `gtk_app`.
  void create(GtkApplication* gtk_app, Listener listener);
  // The window, or null for a label that names none (or one already destroyed).
  GtkWindow* window(std::string_view label) const;
  bool any_shown() const;
  // Mirrors the window's "is-active"; any thread.
  bool is_active(std::string_view label) const;
  // Gives both windows the app's icon once the start-up sequence is over.
  void set_icons_soon();

  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool unminimize(std::string_view label);
  bool present(std::string_view label);
  bool set_focusable(std::string_view label, bool focusable);
  bool set_size(std::string_view label, std::uint32_t width, std::uint32_t height);
  bool set_position(std::string_view label, std::int32_t x, std::int32_t y);
  bool set_accepts_mouse(std::string_view label, bool accepts);

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer);
  static void on_destroyed(GtkWidget* widget, gpointer data);
  static void on_shown(GtkWidget*, gpointer data);
  static void on_hidden(GtkWidget*, gpointer data);
  static void on_active_changed(GObject* window, GParamSpec*, gpointer data);
  static gboolean set_icons(gpointer data);

  Listener listener_;
  std::map<std::string, GtkWindow*, std::less<>> windows_;
  // Filled once in `create`, before any other thread asks.
  std::map<std::string, std::atomic<bool>, std::less<>> active_;
  guint icon_idle_ = 0;
};

}  // namespace talvira
