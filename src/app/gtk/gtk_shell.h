#pragma once
// The real shell on GTK 3 and WebKitGTK. Lives on the main thread from start-up until the
// event loop ends; only `emit` and `post_to_main` may be called from other threads.
#include <chrono>
#include <filesystem>
#include <memory>

#include "spine/app.h"

namespace talvira {

struct GtkShellOptions {
  std::filesystem::path config_home;  // where the login-startup entry lives
  std::filesystem::path program;      // this executable, for the login-startup entry
  bool automation = false;            // may be driven by WebKitWebDriver
  bool start_hidden = false;          // started with "--autostart"
  // How long no window may be shown before the pages and their web process are released.
  std::chrono::milliseconds rest_delay = std::chrono::minutes(5);
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  // Creates both windows; `gtk_app` is the GtkApplication that owns them.
  void create_windows(void* gtk_app, App& app);
  int exit_status() const;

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
  bool is_window_active(std::string_view label) override;
  bool open_clipboard() override;
  bool set_clipboard_text(const std::string& text) override;
  Status build_tray(std::vector<TrayEntry> menu, std::function<void(std::string_view item)> on_menu) override;
  bool set_tray_tooltip(std::string_view tooltip) override;
  bool set_tray_checked(std::string_view submenu, std::string_view option) override;
  Status open_url(const std::string& url) override;
  Result<bool> login_startup_enabled() override;
  Status set_login_startup(bool enabled) override;
  bool emit(std::string_view name, const json& payload) override;
  void listen_to_events(std::function<void(std::string_view name, const json& payload)> listener) override;
  void post_to_main(std::function<void()> fn) override;
  void quit(int status) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvira
