#pragma once
// What the core needs from the desktop: windows by label, monitors, the tray, the URL
// opener, login startup, events to the pages and the main thread. The GTK shell is the
// real one; FakeShell (tests) records what happened so the core runs without a display.
//
// Window, monitor and tray operations are called on the main thread only; `emit` and
// `post_to_main` may be called from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace talvira {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Position and size in physical pixels.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// One entry of the tray menu: an item reported by its id when chosen, or, with options, a
// submenu of choices of which at most one is checked, like radio items.
struct TrayEntry {
  std::string id;
  std::string label;
  std::vector<TrayEntry> options;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows, by label ("main", "overlay"). Each returns false when the window is missing
  // or the operation failed.
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool set_window_focusable(std::string_view label, bool focusable) = 0;
  virtual bool set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;
  virtual bool set_window_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  virtual bool set_window_accepts_mouse(std::string_view label, bool accepts) = 0;
  virtual std::optional<Monitor> window_monitor(std::string_view label) = 0;
  virtual std::optional<Point> cursor_position() = 0;
  virtual std::optional<Monitor> monitor_at(Point point) = 0;
  // Whether the window is the desktop's active window. Unlike the operations above, this
  // one may be called from any thread.
  virtual bool is_window_active(std::string_view label) = 0;

  // The desktop clipboard (the CLIPBOARD selection), main thread only. `open_clipboard`
  // reaches it and is false when there is none; `set_clipboard_text` offers plain UTF-8
  // text without waiting for another application to take it, and keeps offering it until
  // it is replaced or the process ends.
  virtual bool open_clipboard() = 0;
  virtual bool set_clipboard_text(const std::string& text) = 0;

  // The tray icon "main" with `menu`, in order: built once; the menu reports the id of the
  // chosen item or option. Choosing an option checks nothing by itself: the caller answers
  // with `set_tray_checked`.
  virtual Status build_tray(std::vector<TrayEntry> menu, std::function<void(std::string_view item)> on_menu) = 0;
  virtual bool set_tray_tooltip(std::string_view tooltip) = 0;
  // Checks `option` in the submenu `submenu` and clears its other options; an option the
  // submenu lacks clears them all. False before the tray was built or for a submenu it lacks.
  virtual bool set_tray_checked(std::string_view submenu, std::string_view option) = 0;

  // Opens an address in the user's default browser.
  virtual Status open_url(const std::string& url) = 0;

  // Login startup: a per-user entry that starts the program with "--autostart".
  virtual Result<bool> login_startup_enabled() = 0;
  virtual Status set_login_startup(bool enabled) = 0;

  // Sends an event to every window; dropped when it cannot be delivered.
  virtual bool emit(std::string_view name, const json& payload) = 0;
  // The tray follows the state the way the pages do: `listener` sees every event emitted
  // from now on, on the main thread, in order. One listener; a later one replaces it.
  virtual void listen_to_events(std::function<void(std::string_view name, const json& payload)> listener) = 0;
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Ends the event loop; the process exits with `status`.
  virtual void quit(int status) = 0;
};

}  // namespace talvira
