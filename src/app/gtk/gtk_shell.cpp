#include "app/gtk/gtk_shell.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.h"
#include "app/windows.h"
#include "app/gtk/app_icon.h"
#include "app/gtk/embedded_pages.h"
#include "app/gtk/web_pages.h"
#include "core/glib_post.h"
#include "spine/identity.h"
#include "app/login_startup.h"
#include "output/gtk_clipboard.h"

namespace talvira {

#ifdef TALVIRA_AUTOMATION
void bench_mark(const std::string& what) {
  static const char* path = g_getenv("TALVIRA_BENCH_MARKS");
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s %.3f\n", what.c_str(), static_cast<double>(g_get_monotonic_time()) / 1000.0);
    std::fclose(file);
  }
}
#endif

namespace {

struct WindowSpec {
  const char* label;
  const char* page;
  const char* title;
  int width, height;
  int min_width, min_height;  // 0: none
  bool main;
  const char* background;
};

constexpr WindowSpec kWindows[] = {
    {"main", "index.html", "Talvira", 880, 740, 600, 620, true, "#F6F7FB"},
    {"overlay", "index.html?overlay=1", "Talvira recording", 360, 76, 0, 0, false, "#101D35"},
};

std::string gunzip(const EmbeddedFile& file) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
  stream.next_in = const_cast<unsigned char*>(file.gzip_data);
  stream.avail_in = static_cast<uInt>(file.gzip_size);
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<unsigned char*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? out : std::string();
}

// libayatana-appindicator3 (or libappindicator3), loaded at run time.
struct IndicatorLibrary {
  using NewFn = void* (*)(const char*, const char*, int);
  using SetIntFn = void (*)(void*, int);
  using SetMenuFn = void (*)(void*, GtkMenu*);
  using SetStringFn = void (*)(void*, const char*);
  NewFn create = nullptr;
  SetIntFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetStringFn set_title = nullptr;
  SetStringFn set_icon_theme_path = nullptr;

  bool load() {
    if (create) return true;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      create = reinterpret_cast<NewFn>(dlsym(handle, "app_indicator_new"));
      set_status = reinterpret_cast<SetIntFn>(dlsym(handle, "app_indicator_set_status"));
      set_menu = reinterpret_cast<SetMenuFn>(dlsym(handle, "app_indicator_set_menu"));
      set_title = reinterpret_cast<SetStringFn>(dlsym(handle, "app_indicator_set_title"));
      set_icon_theme_path = reinterpret_cast<SetStringFn>(dlsym(handle, "app_indicator_set_icon_theme_path"));
      if (create && set_status && set_menu && set_title && set_icon_theme_path) return true;
      create = nullptr;
      dlclose(handle);
    }
    return false;
  }
};

constexpr int kIndicatorCategoryApplicationStatus = 0;
constexpr int kIndicatorStatusActive = 1;
constexpr const char* kTrayIconName = "talvira-desktop";
// A stock icon for the rare desktop where our own cannot be written out.
constexpr const char* kFallbackTrayIconName = "audio-input-microphone";

// The tray library takes icons by name from a folder, so the embedded icon is written to
// <runtime dir>/com.talvira.desktop/icons/talvira-desktop.png at start. Returns that folder.
std::optional<std::string> write_tray_icon() {
  gchar* folder = g_build_filename(g_get_user_runtime_dir(), identity::kIdentifier, "icons", nullptr);
  std::string path = std::string(folder) + "/" + kTrayIconName + ".png";
  std::optional<std::string> out;
  const std::string_view png = app_icon_file();
  if (g_mkdir_with_parents(folder, 0700) == 0 &&
      g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr))
    out = folder;
  g_free(folder);
  return out;
}

// Installed, the program's icon is in the desktop's icon theme under the application id
// (the menu entry's icon); the tray and the windows then name it, so they follow the theme
// and every size is crisp. Run from the build tree, they use the embedded copy instead.
bool icon_installed() {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  return theme && gtk_icon_theme_has_icon(theme, identity::kIdentifier);
}

GdkPixbuf* load_app_icon() {
  const std::string_view png = app_icon_file();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

#ifdef TALVIRA_AUTOMATION
gboolean on_bench_mapped(GtkWidget*, GdkEvent*, gpointer label) {
  bench_mark(std::string(static_cast<const char*>(label)) + " mapped");
  return FALSE;
}
#endif

}  // namespace

struct GtkShell::Impl {
  GtkShellOptions options;
  App* app = nullptr;
  GtkApplication* gtk_app = nullptr;
  // The web part, loaded and made with the first page and dropped with the last, so no web
  // or network process runs while no page exists.
  std::unique_ptr<WebPages> web;
  std::map<std::string, GtkWindow*, std::less<>> windows;
  std::map<std::string, GtkWidget*, std::less<>> views;
  // Events for a page that is still loading (its listeners are not in place yet), the
  // latest of each name in the order sent; handed over once it has loaded. A label is here
  // from the moment its page is made until that page has loaded.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> early_events;
  // Mirrors each window's "is-active" so other threads can ask without touching GTK.
  // Filled once in create_windows, before any other thread asks.
  std::map<std::string, std::atomic<bool>, std::less<>> active;
  IndicatorLibrary indicator_library;
  void* indicator = nullptr;
  std::function<void(std::string_view)> on_menu;
  int exit_status = 0;
  // Whether the pages may go now that no window is shown (nothing running that will show
  // one). Set with the windows; asked on the main thread.
  std::function<bool()> may_release;
  guint rest_timer = 0;  // armed while no window is shown and pages exist

  ~Impl() {
    if (rest_timer) g_source_remove(rest_timer);
  }

  GtkWindow* window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  static bool page_file(std::string_view path, std::string& body, std::string& type) {
    const EmbeddedFile* file = find_embedded_page(path);
    if (!file) return false;
    body = gunzip(*file);
    type = file->mime;
    return !body.empty();
  }

  void on_command(std::string text, std::function<void(const std::string&)> reply) {
    auto settle = [reply = std::move(reply)](Result<json> answer) {
      json envelope = answer ? json{{"value", *answer}} : json{{"error", answer.error()}};
      reply(dump_compact(envelope));
    };
    std::optional<json> request;
    if (!text.empty()) request = parse_json_strict(text);
    if (!request || !request->is_object() || !(*request)["cmd"].is_string()) {
      settle(fail("The bridge could not read this command."));
      return;
    }
    json args = request->contains("args") ? (*request)["args"] : json::object();
#ifdef TALVIRA_AUTOMATION
    // The start-up benchmark waits for this mark: the main page's first snapshot request.
    static bool marked = false;
    if ((*request)["cmd"] == "get_state") bench_mark("get_state");
    if (!marked && (*request)["cmd"] == "get_state") {
      marked = true;
      if (const char* mark = g_getenv("TALVIRA_BENCH_READY_FILE")) g_file_set_contents(mark, "", 0, nullptr);
    }
#endif
    invoke_command(*app, (*request)["cmd"].get<std::string>(), args, std::move(settle));
  }

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "talvira-id"));
    if (self->on_menu && id) self->on_menu(id);
  }

  static void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
    static_cast<std::atomic<bool>*>(data)->store(gtk_window_is_active(GTK_WINDOW(window)));
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // Closing the main window keeps the program running in the tray.
    gtk_widget_hide(widget);
    return TRUE;
  }

  // Whatever destroys a window (the application ending, a toolkit path that skips the
  // close request), the shell stops reaching it: later calls find no such window.
  static void on_destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto it = self->windows.begin(); it != self->windows.end(); ++it) {
      if (GTK_WIDGET(it->second) != widget) continue;
      self->views.erase(it->first);
      self->early_events.erase(it->first);
      self->windows.erase(it);
      return;
    }
  }

  // The web part, loaded with the first page. False when it cannot be loaded (said once
  // on stderr): the windows then stay empty, and dictation works on without them.
  bool make_web() {
    if (web) return true;
    WebPagesHost host;
    host.file = page_file;
    host.command = [this](std::string text, std::function<void(const std::string&)> reply) {
      on_command(std::move(text), std::move(reply));
    };
    host.load_event = [this](GtkWidget* view, const char* event) { on_load_event(view, event); };
    host.automation_view = [this] { return ensure_page("main"); };
    std::string error;
    web = load_web_pages(std::move(host), options.automation, error);
#ifdef TALVIRA_AUTOMATION
    bench_mark("web-made");
#endif
    if (!web) {
      static bool told = false;
      if (!told) std::fprintf(stderr, "talvira-desktop: the windows' pages could not be loaded: %s\n", error.c_str());
      told = true;
    }
    return web != nullptr;
  }

  static const WindowSpec* spec_of(std::string_view label) {
    for (const WindowSpec& spec : kWindows)
      if (label == spec.label) return &spec;
    return nullptr;
  }

  // The window's web view with its page, made when the window is about to be shown. A page
  // made late misses nothing: it reads the state snapshot as it loads, and the events sent
  // while it loads are handed over once it has loaded.
  GtkWidget* ensure_page(std::string_view label) {
    if (auto it = views.find(label); it != views.end()) return it->second;
    GtkWindow* window = this->window(label);
    const WindowSpec* spec = spec_of(label);
    if (!window || !spec || !make_web()) return nullptr;
    early_events[spec->label];
#ifdef TALVIRA_AUTOMATION
    bench_mark(std::string(spec->label) + " page-made");
#endif
    GtkWidget* related = views.empty() ? nullptr : views.begin()->second;
    GtkWidget* view = web->make_view(window, std::string(kPageOrigin) + spec->page, spec->background, related);
    views[spec->label] = view;
    return view;
  }

  // A state event held back is no loss (the page has read the snapshot as it loaded), but
  // an action such as "open-settings", sent as the window was shown, would be.
  void on_load_event(GtkWidget* view, std::string_view event) {
    for (auto& [label, page] : views) {
      if (page != view) continue;
#ifdef TALVIRA_AUTOMATION
      bench_mark(label + " " + std::string(event));
#endif
      if (event != "load-finished") return;
      auto early = early_events.find(label);
      if (early == early_events.end()) return;
      auto events = std::move(early->second);
      early_events.erase(early);
      for (const auto& [name, script] : events) {
        web->evaluate(view, script);
#ifdef TALVIRA_AUTOMATION
        bench_mark(label + " handed-over " + name);
#endif
      }
      return;
    }
  }

  // Sends an event to every page there is; main thread.
  void send_event(const std::string& name, const std::string& script) {
    for (auto& [label, view] : views) {
      if (auto early = early_events.find(label); early != early_events.end()) {
        std::erase_if(early->second, [&](const auto& held) { return held.first == name; });
        early->second.emplace_back(name, script);
        continue;
      }
      web->evaluate(view, script);
    }
  }

  // Both pages, their web process and the context go; the windows stay, and showing one
  // makes its page again.
  void release_pages() {
    for (auto& [label, view] : views) gtk_widget_destroy(view);
    views.clear();
    early_events.clear();
    web.reset();
#ifdef TALVIRA_AUTOMATION
    bench_mark("pages-released");
#endif
  }

  bool any_window_shown() const {
    for (auto& [label, window] : windows)
      if (gtk_widget_get_visible(GTK_WIDGET(window))) return true;
    return false;
  }

  void arm_rest_timer() {
    if (rest_timer) g_source_remove(rest_timer);
    const auto ms = static_cast<guint>(std::clamp<std::int64_t>(options.rest_delay.count(), 1, G_MAXUINT));
    rest_timer = g_timeout_add(ms, on_rest, this);
  }

  static void on_window_shown(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->rest_timer) g_source_remove(self->rest_timer);
    self->rest_timer = 0;
  }

  // The rest period starts when the last shown window is hidden.
  static void on_window_hidden(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->views.empty() && !self->any_window_shown()) self->arm_rest_timer();
  }

  static gboolean on_rest(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->rest_timer = 0;
    if (self->views.empty() || self->any_window_shown()) return G_SOURCE_REMOVE;
    // A dictation that runs with its overlay hidden, or a result waiting to be copied, will
    // show a page soon: look again one rest period later.
    if (self->may_release && !self->may_release()) {
      self->arm_rest_timer();
      return G_SOURCE_REMOVE;
    }
    self->release_pages();
    return G_SOURCE_REMOVE;
  }

  // The windows only; a window's page is made when the window is first shown.
  void create_windows() {
#ifdef TALVIRA_AUTOMATION
    bench_mark("windows-start");
#endif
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
      g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
      g_signal_connect(widget, "destroy", G_CALLBACK(on_destroyed), this);
      g_signal_connect(widget, "show", G_CALLBACK(on_window_shown), this);
      g_signal_connect(widget, "hide", G_CALLBACK(on_window_hidden), this);
      if (spec.main) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
      } else {
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_widget_set_size_request(widget, spec.width, spec.height);
      }
#ifdef TALVIRA_AUTOMATION
      g_signal_connect(widget, "map-event", G_CALLBACK(on_bench_mapped), const_cast<char*>(spec.label));
#endif
      windows[spec.label] = window;
      g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), &active[spec.label]);
    }
    // Started for login, the main window is never mapped (so it does not flash up before
    // the start-up sequence hides it) and no page is made.
    if (!options.start_hidden) {
      ensure_page("main");
      gtk_widget_show(GTK_WIDGET(window("main")));
    }
#ifdef TALVIRA_AUTOMATION
    bench_mark("windows-made");
#endif
  }
};

namespace {

// The web view reports, as a warning on stderr, that GTK has no GL: we turned GL off on
// purpose (neither window draws with it), so that one line is dropped and every other
// message goes where GLib sends it.
constexpr std::string_view kGlOffNotice = "Disabled hardware acceleration because GTK failed to initialize GL";

void drop_gl_off_notice(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::string_view(message).starts_with(kGlOffNotice)) return;
  g_log_default_handler(domain, level, message, nullptr);
}

// Both pages draw without the GPU, so the web engine's GPU set-up only costs time:
// - with the DMA-BUF renderer on, making the first page waits for an EGL display before the
//   web process is even started;
// - to learn which GPU it would render with, the engine sets up EGL in this process as the
//   first page starts (Mesa's driver and LLVM loaded: ~100 ms of CPU while the web process
//   starts beside it, and their memory kept for good). A device named here is taken as it
//   is, and with the renderer off the engine renders with none: it only reads the display's
//   refresh from the card the node belongs to. The first render node is named, or a path
//   that names none on a machine without one.
// The engine reads both when the first page is made, long after start-up, so they are set
// as GTK starts and stay set in this process; the browser the app opens is started without
// them. Values the user set stay, and the device is named only while the renderer is off
// by this process's hand.
struct EngineVariable {
  const char* name;
  bool ours = false;
};
EngineVariable dmabuf_variable{"WEBKIT_DISABLE_DMABUF_RENDERER"};
EngineVariable render_device_variable{"WEBKIT_WEB_RENDER_DEVICE_FILE"};

std::string first_render_node() {
  std::string first;
  if (GDir* dir = g_dir_open("/dev/dri", 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      const std::string path = std::string("/dev/dri/") + name;
      // renderD128, renderD129, …: the same length, so the text order is the number order.
      if (std::string_view(name).starts_with("renderD") && (first.empty() || path < first)) first = path;
    }
    g_dir_close(dir);
  }
  return first.empty() ? "/dev/dri/none" : first;
}

void set_unless_user_did(EngineVariable& variable, const std::string& value) {
  variable.ours = g_getenv(variable.name) == nullptr;
  if (variable.ours) g_setenv(variable.name, value.c_str(), TRUE);
}

}  // namespace

bool start_gtk() {
  set_unless_user_did(dmabuf_variable, "1");
  if (dmabuf_variable.ours) set_unless_user_did(render_device_variable, first_render_node());
  // GDK reads this once, as it starts; it is taken back at once so that nothing this
  // process starts (the browser, the web engine) inherits it. A value the user set stays.
  const bool ours = g_getenv("GDK_GL") == nullptr;
  if (ours) g_setenv("GDK_GL", "disable", TRUE);
  const bool started = gtk_init_check(nullptr, nullptr);
  if (ours) {
    g_unsetenv("GDK_GL");
    g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      drop_gl_off_notice, nullptr);
  }
  return started;
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
#ifdef TALVIRA_AUTOMATION
  // Tests and benchmarks shorten the rest period instead of waiting minutes for it.
  if (const char* ms = g_getenv("TALVIRA_REST_DELAY_MS")) {
    const guint64 value = g_ascii_strtoull(ms, nullptr, 10);
    if (value > 0 && value <= 24u * 3600 * 1000) impl_->options.rest_delay = std::chrono::milliseconds(value);
  }
#endif
}

GtkShell::~GtkShell() = default;

void GtkShell::create_windows(void* gtk_app, App& app) {
  impl_->gtk_app = GTK_APPLICATION(gtk_app);
  impl_->app = &app;
  impl_->may_release = [&app] { return pages_may_be_released(app); };
  impl_->create_windows();
}

int GtkShell::exit_status() const { return impl_->exit_status; }

bool GtkShell::has_window(std::string_view label) { return impl_->window(label) != nullptr; }

bool GtkShell::show_window(std::string_view label) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
#ifdef TALVIRA_AUTOMATION
  if (!gtk_widget_get_visible(GTK_WIDGET(w))) bench_mark(std::string(label) + " show");
#endif
  impl_->ensure_page(label);
  gtk_widget_show(GTK_WIDGET(w));
  return true;
}

bool GtkShell::hide_window(std::string_view label) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
  gtk_widget_hide(GTK_WIDGET(w));
  return true;
}

bool GtkShell::unminimize_window(std::string_view label) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
  gtk_window_deiconify(w);
  return true;
}

bool GtkShell::focus_window(std::string_view label) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
  impl_->ensure_page(label);  // presenting a hidden window shows it
  gtk_window_present(w);
  return true;
}

bool GtkShell::set_window_focusable(std::string_view label, bool focusable) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
  gtk_window_set_accept_focus(w, focusable);
  gtk_window_set_focus_on_map(w, focusable);
  return true;
}

bool GtkShell::set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
  gtk_widget_set_size_request(GTK_WIDGET(w), static_cast<int>(width), static_cast<int>(height));
  gtk_window_resize(w, static_cast<int>(width), static_cast<int>(height));
  return true;
}

bool GtkShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
  // GTK positions windows in logical pixels.
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  gtk_window_move(w, x / scale, y / scale);
  return true;
}

bool GtkShell::set_window_accepts_mouse(std::string_view label, bool accepts) {
  GtkWindow* w = impl_->window(label);
  if (!w) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk && accepts) gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  return true;
}

namespace {

Monitor to_physical(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                 static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
}

}  // namespace

std::optional<Monitor> GtkShell::window_monitor(std::string_view label) {
  GtkWindow* w = impl_->window(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
  if (!monitor) return std::nullopt;
  return to_physical(monitor);
}

std::optional<Point> GtkShell::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  return Point{x * scale, y * scale};
}

std::optional<Monitor> GtkShell::monitor_at(Point point) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    Monitor m = to_physical(gdk_display_get_monitor(display, i));
    if (point.x >= m.x && point.y >= m.y && point.x < m.x + static_cast<std::int64_t>(m.width) &&
        point.y < m.y + static_cast<std::int64_t>(m.height))
      return m;
  }
  return std::nullopt;
}

bool GtkShell::is_window_active(std::string_view label) {
  auto it = impl_->active.find(label);
  return it != impl_->active.end() && it->second.load();
}

bool GtkShell::open_clipboard() { return gtk_clipboard_open(); }

bool GtkShell::set_clipboard_text(const std::string& text) { return gtk_clipboard_set_text(text); }

Status GtkShell::build_tray(std::function<void(std::string_view item)> on_menu) {
  Impl& s = *impl_;
  if (s.indicator) return fail("The tray icon was already created.");
  if (!s.indicator_library.load()) return fail("The tray icon library could not be loaded.");

  // The same icon marks both windows in the window list and task switcher. Set once the
  // start-up sequence is over: changing a mapped window's properties now would flush its
  // map request before "--autostart" hides it, and the main window would flash up.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        if (icon_installed()) {
          for (auto& [label, window] : self->windows) gtk_window_set_icon_name(window, identity::kIdentifier);
        } else if (GdkPixbuf* icon = load_app_icon()) {
          for (auto& [label, window] : self->windows) gtk_window_set_icon(window, icon);
          g_object_unref(icon);
        }
        return G_SOURCE_REMOVE;
      },
      &s, nullptr);

  s.on_menu = std::move(on_menu);
  const bool by_name = icon_installed();
  auto icon_folder = by_name ? std::nullopt : write_tray_icon();
  const char* icon_name = by_name ? identity::kIdentifier : icon_folder ? kTrayIconName : kFallbackTrayIconName;
  s.indicator = s.indicator_library.create("main", icon_name, kIndicatorCategoryApplicationStatus);
  if (!s.indicator) return fail("The tray icon could not be created.");
  if (icon_folder) s.indicator_library.set_icon_theme_path(s.indicator, icon_folder->c_str());

  GtkWidget* menu = gtk_menu_new();
  static constexpr std::pair<const char*, const char*> kItems[] = {
      {"show", "Open Talvira"}, {"settings", "Preferences…"}, {"cancel", "Cancel dictation"}, {"quit", "Quit"}};
  for (const auto& [id, text] : kItems) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    g_object_set_data_full(G_OBJECT(item), "talvira-id", g_strdup(id), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(Impl::on_menu_item), &s);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  s.indicator_library.set_menu(s.indicator, GTK_MENU(menu));
  // The tray library has no tooltip of its own; its title is what the desktop shows on
  // hover (the StatusNotifierItem "Title"), so the tooltip lives there.
  s.indicator_library.set_title(s.indicator, identity::kProductName);
  s.indicator_library.set_status(s.indicator, kIndicatorStatusActive);
  return {};
}

bool GtkShell::set_tray_tooltip(std::string_view tooltip) {
  Impl& s = *impl_;
  if (!s.indicator) return false;
  s.indicator_library.set_title(s.indicator, std::string(tooltip).c_str());
  return true;
}

Status GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const EngineVariable* variable : {&dmabuf_variable, &render_device_variable})
    if (variable->ours) g_app_launch_context_unsetenv(context, variable->name);
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (!opened) {
    g_clear_error(&error);
    return fail("Could not open the address.");
  }
  return {};
}

Result<bool> GtkShell::login_startup_enabled() { return talvira::login_startup_enabled(impl_->options.config_home); }

Status GtkShell::set_login_startup(bool enabled) {
  return talvira::set_login_startup(impl_->options.config_home, enabled, impl_->options.program);
}

bool GtkShell::emit(std::string_view name, const json& payload) {
  std::string script = "window.__talvira_event && window.__talvira_event(" + dump_compact(json(std::string(name))) + "," +
                       dump_compact(payload) + ")";
  post_to_main([this, name = std::string(name), script = std::move(script)] { impl_->send_event(name, script); });
  return true;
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
