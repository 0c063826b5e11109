#pragma once
// A shell without a display: windows are records, events are kept in order, and the
// "main thread" is a thread of its own that runs posted work one item at a time.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shortcuts/global_shortcuts.h"
#include "spine/app.h"

namespace talvira::testing {

struct FakeWindow {
  bool visible = false;
  bool focused = false;
  bool focusable = true;
  bool minimized = false;
  bool accepts_mouse = false;
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  std::optional<Monitor> monitor;
};

struct Event {
  std::string name;
  json payload;
};

class FakeShell final : public Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  // Test controls. Window records are read and changed under the shell's lock.
  std::map<std::string, FakeWindow, std::less<>> windows_snapshot();
  void with_window(std::string_view label, const std::function<void(FakeWindow&)>& fn);
  void remove_window(std::string_view label);
  void fail_operation(const std::string& name);  // "show", "focus", "unminimize", "emit", "open_url", "tray",
                                                 // "login_startup", "clipboard_open", "clipboard_set"
  void restore_operation(const std::string& name);
  void set_cursor(std::optional<Point> cursor);
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Event> events();
  std::vector<Event> events_named(std::string_view name);
  void clear_events();
  std::vector<std::string> opened_urls();
  std::vector<std::string> tooltips();
  std::optional<int> quit_status();
  void press_tray_item(std::string_view id);  // runs on the fake main thread
  // The menu the tray was built with (empty before), and the option checked in a submenu as
  // the desktop would show it: "" when none is, or the one set is not among its options.
  std::vector<TrayEntry> tray_menu();
  std::string tray_checked(std::string_view submenu);
  bool login_startup() const;
  void set_login_startup_state(bool enabled);
  // What the clipboard offers (nothing until something was set), and how often it was opened.
  std::optional<std::string> clipboard_text();
  int clipboard_opens();
  // Hands what is set on the clipboard to a real clipboard as well (environment tests).
  void set_clipboard_backend(std::function<bool(const std::string&)> backend);

  // Runs `fn` on the fake main thread and waits for it (deadline: fails the test).
  void run_on_main(std::function<void()> fn);
  // Waits until every item posted so far has run.
  void drain_main();

  bool has_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool set_window_focusable(std::string_view label, bool focusable) override;
  bool set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  bool set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  bool set_window_accepts_mouse(std::string_view label, bool accepts) override;
  std::optional<Monitor> window_monitor(std::string_view label) override;
  std::optional<Point> cursor_position() override;
  std::optional<Monitor> monitor_at(Point point) override;
  bool is_window_active(std::string_view label) override;     // the window's `focused` flag
  bool open_clipboard() override;                             // fails with "clipboard_open"
  bool set_clipboard_text(const std::string& text) override;  // fails with "clipboard_set"
  Status build_tray(std::vector<TrayEntry> menu, std::function<void(std::string_view item)> on_menu) override;
  bool set_tray_tooltip(std::string_view tooltip) override;
  bool set_tray_checked(std::string_view submenu, std::string_view option) override;
  Status open_url(const std::string& url) override;
  Result<bool> login_startup_enabled() override;
  Status set_login_startup(bool enabled) override;
  bool emit(std::string_view name, const json& payload) override;  // the listener runs on the fake main thread
  void listen_to_events(std::function<void(std::string_view name, const json& payload)> listener) override;
  void post_to_main(std::function<void()> fn) override;
  void quit(int status) override;

 private:
  bool failing(const std::string& name);
  FakeWindow* window(std::string_view label);

  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::set<std::string> failing_;
  std::optional<Point> cursor_;
  std::vector<Monitor> monitors_;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  std::vector<std::string> tooltips_;
  std::optional<int> quit_status_;
  std::function<void(std::string_view)> on_menu_;
  std::vector<TrayEntry> tray_menu_;
  std::map<std::string, std::string, std::less<>> tray_checked_;
  std::function<void(std::string_view, const json&)> listener_;
  bool login_startup_ = false;
  std::optional<std::string> clipboard_;
  int clipboard_opens_ = 0;
  std::function<bool(const std::string&)> clipboard_backend_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread main_;
};

// The desktop's global-shortcut facility as a record: what is registered, and a way to
// press it. Can be told to refuse.
class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  Status register_shortcut(const Shortcut& shortcut, std::function<void(bool)> on_key) override;
  Status unregister_all() override;
  std::optional<Shortcut> registered();
  // Calls the registered handler as the facility's own thread would.
  void press(bool pressed);
  void refuse_register(bool refuse);
  void refuse_unregister(bool refuse);

 private:
  std::mutex mutex_;
  std::optional<Shortcut> registered_;
  std::function<void(bool)> on_key_;
  bool refuse_register_ = false;
  bool refuse_unregister_ = false;
};

// A complete core on FakeShell with its own runtime and a temporary configuration folder.
class Harness {
 public:
  // `adjust` may change the configuration (service address, credential store) before the
  // core is built. The credential store defaults to an in-memory one.
  explicit Harness(std::vector<std::string> args = {}, const std::function<void(AppConfig&)>& adjust = {});
  ~Harness();

  FakeShell shell;
  Runtime runtime;
  std::filesystem::path config_home;
  App app;
  // Installed as the process's global-shortcut facility for the harness's lifetime.
  std::shared_ptr<FakeGlobalShortcuts> shortcuts;

  // Runs the start-up sequence on the fake main thread.
  Status setup();
  // Invokes a command exactly as a page does and waits for its answer.
  Result<json> invoke(std::string_view name, json args = json::object());
};

// Polls `done` until it holds; false after the deadline.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace talvira::testing
