#include "app/gtk/shell_windows.h"

#include <algorithm>

#include "app/gtk/app_icon.h"
#include "app/gtk/bench_marks.h"
#include "core/glib_ref.h"
#include "spine/identity.h"

namespace talvira {
namespace {

constexpr WindowSpec kWindows[] = {
    {"main", "index.html", "Talvira", 880, 740, 600, 620, true, "#F6F7FB"},
    {"overlay", "index.html?overlay=1", "Talvira recording", 360, 76, 0, 0, false, "#101D35"},
};

GObjectRef<GdkPixbuf> load_app_icon() {
  const std::string_view png = app_icon_file();
  const auto loader = take_gobject(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  return written && closed ? wrap_gobject(gdk_pixbuf_loader_get_pixbuf(loader.get())) : nullptr;
}

gboolean on_bench_mapped(GtkWidget*, GdkEvent*, gpointer label) {
  bench_mark(static_cast<const char*>(label), "mapped");
  return FALSE;
}

}  // namespace

const WindowSpec* window_spec(std::string_view label) {
  for (const WindowSpec& spec : kWindows)
    if (label == spec.label) return &spec;
  return nullptr;
}

ShellWindows::~ShellWindows() {
  if (icon_idle_) g_source_remove(icon_idle_);
  // The application may keep the windows a moment longer: none of their handlers may reach
  // this object then.
  for (auto& [label, window] : windows_) {
    g_signal_handlers_disconnect_by_data(window, this);
    if (auto flag = active_.find(label); flag != active_.end())
      g_signal_handlers_disconnect_by_data(window, &flag->second);
  }
}

gboolean ShellWindows::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing the main window keeps the program running in the tray.
  gtk_widget_hide(widget);
  return TRUE;
}

// Whatever destroys a window (the application ending, a toolkit path that skips the close
// request), the shell stops reaching it: later calls find no such window.
void ShellWindows::on_destroyed(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<ShellWindows*>(data);
  for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it) {
    if (GTK_WIDGET(it->second) != widget) continue;
    const std::string label = it->first;
    if (auto flag = self->active_.find(label); flag != self->active_.end())
      g_signal_handlers_disconnect_by_data(widget, &flag->second);
    self->windows_.erase(it);
    if (self->listener_.destroyed) self->listener_.destroyed(label);
    return;
  }
}

void ShellWindows::on_shown(GtkWidget*, gpointer data) {
  auto* self = static_cast<ShellWindows*>(data);
  if (self->listener_.shown) self->listener_.shown();
}

void ShellWindows::on_hidden(GtkWidget*, gpointer data) {
  auto* self = static_cast<ShellWindows*>(data);
  if (self->listener_.hidden) self->listener_.hidden();
}

void ShellWindows::on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  static_cast<std::atomic<bool>*>(data)->store(gtk_window_is_active(GTK_WINDOW(window)));
}

void ShellWindows::create(GtkApplication* gtk_app, Listener listener) {
  listener_ = std::move(listener);
  for (const WindowSpec& spec : kWindows) {
    GtkWidget* widget = gtk_application_window_new(gtk_app);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, spec.title);
    gtk_window_set_default_size(window, spec.width, spec.height);
    gtk_window_set_resizable(window, spec.main);
    gtk_window_set_decorated(window, spec.main);
    gtk_window_set_skip_taskbar_hint(window, !spec.main);
    gtk_window_set_skip_pager_hint(window, !spec.main);
    gtk_window_set_keep_above(window, !spec.main);
    gtk_window_set_accept_focus(window, spec.main);
    gtk_window_set_focus_on_map(window, spec.main);
    if (spec.min_width) {
      GdkGeometry geometry{};
      geometry.min_width = spec.min_width;
      geometry.min_height = spec.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // A close request (the main window's close button, a window manager closing the
    // overlay) hides the window; the windows live as long as the shell.
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroyed), this);
    g_signal_connect(widget, "show", G_CALLBACK(on_shown), this);
    g_signal_connect(widget, "hide", G_CALLBACK(on_hidden), this);
    if (spec.main) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    } else {
      gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_widget_set_size_request(widget, spec.width, spec.height);
    }
    if (kBenchMarks) g_signal_connect(widget, "map-event", G_CALLBACK(on_bench_mapped), const_cast<char*>(spec.label));
    windows_[spec.label] = window;
    g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), &active_[spec.label]);
  }
}

GtkWindow* ShellWindows::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

bool ShellWindows::any_shown() const {
  return std::ranges::any_of(windows_,
                             [](const auto& entry) { return gtk_widget_get_visible(GTK_WIDGET(entry.second)); });
}

bool ShellWindows::is_active(std::string_view label) const {
  auto it = active_.find(label);
  return it != active_.end() && it->second.load();
}

// Changing a mapped window's properties during the start-up sequence would flush its map
// request before "--autostart" hides it, and the main window would flash up; so the icons
// wait for the main loop to be idle.
void ShellWindows::set_icons_soon() {
  if (icon_idle_) return;
  icon_idle_ = g_idle_add_full(G_PRIORITY_LOW, set_icons, this, nullptr);
}

// Installed, the program's icon is in the desktop's icon theme under the application id (the
// menu entry's icon); the windows then name it, so they follow the theme and every size is
// crisp. Run from the build tree, they use the embedded copy instead.
gboolean ShellWindows::set_icons(gpointer data) {
  auto* self = static_cast<ShellWindows*>(data);
  self->icon_idle_ = 0;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme && gtk_icon_theme_has_icon(theme, identity::kIdentifier)) {
    for (auto& [label, window] : self->windows_) gtk_window_set_icon_name(window, identity::kIdentifier);
  } else if (const auto icon = load_app_icon()) {
    for (auto& [label, window] : self->windows_) gtk_window_set_icon(window, icon.get());
  }
  return G_SOURCE_REMOVE;
}

bool ShellWindows::show(std::string_view label) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_widget_show(GTK_WIDGET(w));
  return true;
}

bool ShellWindows::hide(std::string_view label) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_widget_hide(GTK_WIDGET(w));
  return true;
}

bool ShellWindows::unminimize(std::string_view label) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_window_deiconify(w);
  return true;
}

bool ShellWindows::present(std::string_view label) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_window_present(w);
  return true;
}

bool ShellWindows::set_focusable(std::string_view label, bool focusable) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_window_set_accept_focus(w, focusable);
  gtk_window_set_focus_on_map(w, focusable);
  return true;
}

bool ShellWindows::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_widget_set_size_request(GTK_WIDGET(w), static_cast<int>(width), static_cast<int>(height));
  gtk_window_resize(w, static_cast<int>(width), static_cast<int>(height));
  return true;
}

bool ShellWindows::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  GtkWindow* w = window(label);
  if (!w) return false;
  // GTK positions windows in logical pixels.
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  gtk_window_move(w, x / scale, y / scale);
  return true;
}

bool ShellWindows::set_accepts_mouse(std::string_view label, bool accepts) {
  GtkWindow* w = window(label);
  if (!w) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk && accepts) gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  return true;
}

}  // namespace talvira
