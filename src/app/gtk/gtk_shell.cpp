#include "app/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <string>

#include "app/gtk/bench_marks.h"
#include "app/gtk/gtk_start.h"
#include "app/gtk/monitors.h"
#include "app/gtk/page_host.h"
#include "app/gtk/shell_windows.h"
#include "app/gtk/tray.h"
#include "app/login_startup.h"
#include "core/glib_post.h"
#include "core/glib_ref.h"
#include "output/gtk_clipboard.h"

namespace talvira {

// The shell's rooms: the windows, their pages and the tray. Declared in the order they may
// be destroyed in reverse: the pages reach the windows, nothing reaches the pages.
struct GtkShell::Impl {
  explicit Impl(GtkShellOptions shell_options)
      : options(std::move(shell_options)), pages(windows, options.automation, options.rest_delay) {}

  GtkShellOptions options;
  GtkApplication* gtk_app = nullptr;
  ShellWindows windows;
  PageHost pages;
  Tray tray;
  // Sees every event before the pages do; main thread.
  std::function<void(std::string_view, const json&)> listener;
  int exit_status = 0;
};

namespace {

GtkShellOptions with_test_rest_delay(GtkShellOptions options) {
#ifdef TALVIRA_AUTOMATION
  // Tests and benchmarks shorten the rest period instead of waiting minutes for it.
  if (const char* ms = g_getenv("TALVIRA_REST_DELAY_MS")) {
    const guint64 value = g_ascii_strtoull(ms, nullptr, 10);
    if (value > 0 && value <= 24u * 3600 * 1000) options.rest_delay = std::chrono::milliseconds(value);
  }
#endif
  return options;
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(with_test_rest_delay(std::move(options)))) {}

GtkShell::~GtkShell() = default;

// The windows only; a window's page is made when the window is first shown.
void GtkShell::create_windows(void* gtk_app, App& app) {
  Impl& s = *impl_;
  s.gtk_app = GTK_APPLICATION(gtk_app);
  s.pages.attach(app);
  bench_mark("windows-start");
  PageHost& pages = s.pages;
  s.windows.create(s.gtk_app, {.shown = [&pages] { pages.window_shown(); },
                               .hidden = [&pages] { pages.window_hidden(); },
                               .destroyed = [&pages](std::string_view label) { pages.window_destroyed(label); }});
  // Started for login, the main window is never mapped (so it does not flash up before the
  // start-up sequence hides it) and no page is made.
  if (!s.options.start_hidden) {
    s.pages.ensure_page("main");
    s.windows.show("main");
  }
  bench_mark("windows-made");
}

int GtkShell::exit_status() const { return impl_->exit_status; }

bool GtkShell::has_window(std::string_view label) { return impl_->windows.window(label) != nullptr; }

bool GtkShell::show_window(std::string_view label) {
  GtkWindow* w = impl_->windows.window(label);
  if (!w) return false;
  if (kBenchMarks && !gtk_widget_get_visible(GTK_WIDGET(w))) bench_mark(label, "show");
  impl_->pages.ensure_page(label);
  return impl_->windows.show(label);
}

bool GtkShell::hide_window(std::string_view label) { return impl_->windows.hide(label); }

bool GtkShell::unminimize_window(std::string_view label) { return impl_->windows.unminimize(label); }

bool GtkShell::focus_window(std::string_view label) {
  if (!impl_->windows.window(label)) return false;
  impl_->pages.ensure_page(label);  // presenting a hidden window shows it
  return impl_->windows.present(label);
}

bool GtkShell::set_window_focusable(std::string_view label, bool focusable) {
  return impl_->windows.set_focusable(label, focusable);
}

bool GtkShell::set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  return impl_->windows.set_size(label, width, height);
}

bool GtkShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return impl_->windows.set_position(label, x, y);
}

bool GtkShell::set_window_accepts_mouse(std::string_view label, bool accepts) {
  return impl_->windows.set_accepts_mouse(label, accepts);
}

std::optional<Monitor> GtkShell::window_monitor(std::string_view label) {
  GtkWindow* w = impl_->windows.window(label);
  return w ? monitor_of_window(w) : std::nullopt;
}

std::optional<Point> GtkShell::cursor_position() { return pointer_position(); }

std::optional<Monitor> GtkShell::monitor_at(Point point) { return monitor_at_point(point); }

bool GtkShell::is_window_active(std::string_view label) { return impl_->windows.is_active(label); }

bool GtkShell::open_clipboard() { return gtk_clipboard_open(); }

bool GtkShell::set_clipboard_text(const std::string& text) { return gtk_clipboard_set_text(text); }

Status GtkShell::build_tray(std::vector<TrayEntry> menu, std::function<void(std::string_view item)> on_menu) {
  // The same icon marks both windows in the window list and task switcher.
  impl_->windows.set_icons_soon();
  return impl_->tray.build(menu, std::move(on_menu));
}

bool GtkShell::set_tray_tooltip(std::string_view tooltip) { return impl_->tray.set_tooltip(tooltip); }

bool GtkShell::set_tray_checked(std::string_view submenu, std::string_view option) {
  return impl_->tray.set_checked(submenu, option);
}

Status GtkShell::open_url(const std::string& url) {
  const auto context = take_gobject(g_app_launch_context_new());
  keep_engine_settings_out(context.get());
  if (!g_app_info_launch_default_for_uri(url.c_str(), context.get(), nullptr))
    return fail("Could not open the address.");
  return {};
}

Result<bool> GtkShell::login_startup_enabled() { return talvira::login_startup_enabled(impl_->options.config_home); }

Status GtkShell::set_login_startup(bool enabled) {
  return talvira::set_login_startup(impl_->options.config_home, enabled, impl_->options.program);
}

bool GtkShell::emit(std::string_view name, const json& payload) {
  std::string script = "window.__talvira_event && window.__talvira_event(" + dump_compact(json(std::string(name))) +
                       "," + dump_compact(payload) + ")";
  post_to_main([this, name = std::string(name), payload, script = std::move(script)] {
    if (impl_->listener) impl_->listener(name, payload);
    impl_->pages.send_event(name, script);
  });
  return true;
}

void GtkShell::listen_to_events(std::function<void(std::string_view name, const json& payload)> listener) {
  impl_->listener = std::move(listener);
}

void GtkShell::post_to_main(std::function<void()> fn) { post_to_context(nullptr, std::move(fn), kGlibDefaultPriority); }

void GtkShell::quit(int status) {
  impl_->exit_status = status;
  if (!impl_->gtk_app) return;
  // A short grace period lets the answer to the command that asked for the quit, already
  // queued for the web process, reach the page before the process ends.
  g_timeout_add(
      100,
      [](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_REMOVE;
      },
      impl_->gtk_app);
}

}  // namespace talvira
