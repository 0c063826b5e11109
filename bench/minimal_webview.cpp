// The floor for start-up and memory: one GTK window with one WebKit view showing a small
// page, with the same web settings as the app. Prints the time to the page's first script
// message and exits after --idle seconds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static auto g_start = std::chrono::steady_clock::now();

static void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
  std::printf("ready_ms %.1f\n", ms);
  std::fflush(stdout);
}

static gboolean on_idle_end(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  int idle = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--idle") == 0) idle = std::atoi(argv[i + 1]);
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 740);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view,
                            "<!doctype html><title>floor</title><p>Hello</p>"
                            "<script>window.webkit.messageHandlers.ready.postMessage('x')</script>",
                            "about:blank");
  gtk_widget_show_all(window);
  if (idle > 0) g_timeout_add_seconds(idle, on_idle_end, nullptr);
  gtk_main();
  return 0;
}
