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

#include "app/app.h"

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
  void fail_operation(const std::string& name);  // "show", "focus", "unminimize", "emit", "open_url", "tray", "login_startup"
  void set_cursor(std::optional<Point> cursor);
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Event> events();
  std::vector<Event> events_named(std::string_view name);
  void clear_events();
  std::vector<std::string> opened_urls();
  std::vector<std::string> tooltips();
  std::optional<int> quit_status();
  void press_tray_item(std::string_view id);  // runs on the fake main thread
  bool login_startup() const;
  void set_login_startup_state(bool enabled);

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
  Status build_tray(std::function<void(std::string_view item)> on_menu) override;
  bool set_tray_tooltip(std::string_view tooltip) override;
  Status open_url(const std::string& url) override;
  Result<bool> login_startup_enabled() override;
  Status set_login_startup(bool enabled) override;
  bool emit(std::string_view name, const json& payload) override;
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
  bool login_startup_ = false;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread main_;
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

  // Runs the start-up sequence on the fake main thread.
  Status setup();
  // Invokes a command exactly as a page does and waits for its answer.
  Result<json> invoke(std::string_view name, json args = json::object());
};

// Polls `done` until it holds; false after the deadline.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace talvira::testing
