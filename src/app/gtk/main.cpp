// The process entry: single instance, the shell, the start-up sequence and the event loop.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/loopback_trust.h"
#include "auth/local_service.h"
#include "spine/app.h"
#include "app/command_line.h"
#include "app/gtk/gtk_shell.h"
#include "spine/identity.h"
#include "app/login_startup.h"
#include "app/preferences.h"
#include "app/quit.h"
#include "app/startup.h"
#include "app/windows.h"
#include "core/runtime.h"
#include "output/delivery.h"
#include "shortcuts/global_shortcuts.h"
#include "shortcuts/shortcut_state.h"

#ifdef TALVIRA_PROJECT_VERSION
static_assert(std::string_view(TALVIRA_PROJECT_VERSION) == talvira::identity::kVersion,
              "the project version in CMakeLists.txt and the program's version differ");
#endif

namespace {

int could_not_start(const std::string& why) {
  std::fprintf(stderr, "Talvira could not start: %s\n", why.c_str());
  return 1;
}

// Help, version and refused arguments end the program here, before GTK starts.
int finish_without_starting(const talvira::CommandLine& line) {
  std::fputs(line.out.c_str(), stdout);
  std::fputs(line.err.c_str(), stderr);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("talvira-desktop: could not write to standard output\n", stderr);
    return 1;
  }
  return *line.exit_status;
}

struct Launch {
  talvira::GtkShell* shell;
  talvira::App* app;
  bool set_up = false;
  int setup_status = 0;
};

void on_activate(GtkApplication* gtk_app, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->set_up) {
    // A later launch handed over to this process: bring the main window forward, whatever
    // its arguments were.
    talvira::show_main_window(*launch->app);
    return;
  }
  launch->set_up = true;
  g_application_hold(G_APPLICATION(gtk_app));
  launch->shell->create_windows(gtk_app, *launch->app);
  if (auto ready = talvira::run_setup(*launch->app); !ready) {
    launch->setup_status = could_not_start(ready.error());
    g_application_quit(G_APPLICATION(gtk_app));
  }
}

}  // namespace

int main(int argc, char** argv) {
  talvira::AppConfig config;
  config.api_base_url = TALVIRA_API_BASE_URL;
  config.site_base_url = TALVIRA_SITE_BASE_URL;
  // The CA the local service made for this user ($XDG_DATA_HOME/talvira-local-service),
  // trusted for loopback addresses only.
  talvira::set_loopback_ca_file(talvira::local_service_ca_file());
#ifdef TALVIRA_AUTOMATION
  constexpr auto kAutomation = talvira::AutomationOption::Accepted;
#else
  constexpr auto kAutomation = talvira::AutomationOption::Refused;
#endif
  auto line = talvira::read_command_line(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0), kAutomation);
  if (line.exit_status) return finish_without_starting(line);
  config.args = std::move(line.app_args);
  const bool automation = line.automation;

  // The windows' class is the application id, as the menu entry's StartupWMClass says, so
  // the desktop puts them under the installed entry and its icon.
  g_set_prgname(talvira::identity::kIdentifier);
  // Registering the application starts GTK in the first instance, which needs a display.
  if (!gtk_init_check(nullptr, nullptr)) return could_not_start("no display is available.");
  // Set once GDK has started: it overwrites, without freeing, a class given before.
  gdk_set_program_class(talvira::identity::kIdentifier);

  GtkApplication* gtk_app = gtk_application_new(talvira::identity::kIdentifier, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_app), nullptr, &error)) {
    std::string why = error ? error->message : "the application could not be registered";
    g_clear_error(&error);
    return could_not_start(why);
  }
  char* run_argv[] = {argv[0], nullptr};
  if (g_application_get_is_remote(G_APPLICATION(gtk_app))) {
    // Another instance runs: running hands the activation to it (and flushes the bus, so
    // the request is never lost), then this process ends.
    int status = g_application_run(G_APPLICATION(gtk_app), 1, run_argv);
    g_object_unref(gtk_app);
    return status;
  }

  talvira::GtkShellOptions options;
  options.program = talvira::running_program();
  options.automation = automation;
  options.start_hidden = talvira::started_for_login(config);
  if (auto folder = talvira::config_folder(config)) options.config_home = folder->parent_path();

  int status = 0;
  {
    talvira::Runtime runtime;
    talvira::GtkShell shell(std::move(options));
    talvira::App app(shell, runtime, config);
    Launch launch{&shell, &app};
    g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), &launch);
    // X11 sessions get the key-grab provider; Wayland sessions use the portal instead.
    if (!talvira::is_wayland_session()) talvira::install_global_shortcuts(talvira::start_x11_shortcuts());
    g_application_run(G_APPLICATION(gtk_app), 1, run_argv);
    talvira::install_global_shortcuts(nullptr);  // its handlers reach `app`
    status = launch.setup_status ? launch.setup_status : shell.exit_status();
    if (!talvira::end_background_work(app)) {
      // A thread is still inside a library call it could not be pulled out of. Exit-time
      // clean-up would free that library's state under it, so the process ends here.
      std::fflush(nullptr);
      _exit(status);
    }
  }
  g_object_unref(gtk_app);
  return status;
}
