#include "app/gtk/gtk_start.h"

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace talvira {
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

// Empty when the machine has none.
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
  return first;
}

// Whether GDK may open a Wayland display: it tries one first, unless told otherwise,
// wherever a compositor's socket is (WAYLAND_DISPLAY, else wayland-0).
bool may_be_wayland() {
  const char* backend = g_getenv("GDK_BACKEND");
  if (backend && *backend && !std::string_view(backend).contains("wayland") && std::string_view(backend) != "*")
    return false;
  const char* display = g_getenv("WAYLAND_DISPLAY");
  if (display && *display) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && g_file_test((std::string(runtime) + "/wayland-0").c_str(), G_FILE_TEST_EXISTS);
}

void set_unless_user_did(EngineVariable& variable, const std::string& value) {
  variable.ours = g_getenv(variable.name) == nullptr;
  if (variable.ours) g_setenv(variable.name, value.c_str(), TRUE);
}

}  // namespace

bool start_gtk() {
  set_unless_user_did(dmabuf_variable, "1");
  // On Wayland a path that names no device leaves every page after the first without a
  // size (the overlay's page lays out in a 0 × 0 viewport, its words in a box a few pixels
  // high), so there a machine without a render node lets the engine look for itself.
  if (dmabuf_variable.ours) {
    const std::string node = first_render_node();
    if (!node.empty()) set_unless_user_did(render_device_variable, node);
    else if (!may_be_wayland()) set_unless_user_did(render_device_variable, "/dev/dri/none");
  }
  // GDK reads this once, as it starts; it is taken back at once so that nothing this
  // process starts (the browser, the web engine) inherits it. A value the user set stays.
  const bool ours = g_getenv("GDK_GL") == nullptr;
  if (ours) g_setenv("GDK_GL", "disable", TRUE);
  const bool started = gtk_init_check(nullptr, nullptr);
  if (ours) {
    g_unsetenv("GDK_GL");
    g_log_set_handler(nullptr,
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      drop_gl_off_notice, nullptr);
  }
  return started;
}

void keep_engine_settings_out(GAppLaunchContext* context) {
  for (const EngineVariable* variable : {&dmabuf_variable, &render_device_variable})
    if (variable->ours) g_app_launch_context_unsetenv(context, variable->name);
}

}  // namespace talvira
