// The process entry: single instance, the shell, the start-up sequence and the event loop.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/gtk/bench_marks.h"
#include "app/gtk/gtk_shell.h"
#include "app/gtk/gtk_start.h"
#include "app/login_startup.h"
#include "app/preferences.h"
#include "app/quit.h"
#include "app/remote_requests.h"
#include "app/startup.h"
#include "app/windows.h"
#include "auth/local_service.h"
#include "core/glib_ref.h"
#include "core/loopback_trust.h"
#include "core/runtime.h"
#include "output/delivery.h"
#include "remote/remote_control.h"
#include "shortcuts/global_shortcuts.h"
#include "shortcuts/shortcut_state.h"
#include "spine/app.h"
#include "spine/identity.h"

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

// A request for the running instance ("--start", "--stop", "--toggle", "--cancel"): sent
// over the bus when an instance runs. Empty when this launch is to start the app and
// handle the request itself.
std::optional<int> send_to_running_instance(talvira::remote::Request request,
                                            talvira::remote::StartUnderWay under_way) {
  using talvira::remote::Delivery;
  const auto outcome = talvira::remote::send_request(request, talvira::remote::StartApp::No, under_way);
  if (outcome.delivery == Delivery::Delivered) return 0;
  if (outcome.delivery == Delivery::Failed) {
    std::fprintf(stderr, "talvira-desktop: %s\n", outcome.error.c_str());
    return 1;
  }
  if (talvira::remote::starts_app(request)) return std::nullopt;
  std::fprintf(stderr, "%s\n", std::string(talvira::remote::kNotRunning).c_str());
  return 1;
}

struct Launch {
  GtkApplication* gtk_app = nullptr;
  talvira::GtkShell* shell = nullptr;
  talvira::App* app = nullptr;
  talvira::RemoteRequests* remote = nullptr;
  // Asked for by this launch's command line, handled once the app is ready.
  std::optional<talvira::remote::Request> request;
  bool set_up = false;
  int setup_status = 0;
};

// The start-up sequence, once. False when it failed (the process then quits).
bool set_up(GtkApplication* gtk_app, Launch& launch) {
  if (launch.set_up) return launch.setup_status == 0;
  launch.set_up = true;
  g_application_hold(G_APPLICATION(gtk_app));
  launch.shell->create_windows(gtk_app, *launch.app);
  talvira::RemoteRequests* remote = launch.remote;
  if (auto ready = talvira::run_setup(*launch.app, [remote] { remote->ready(); }); !ready) {
    launch.setup_status = could_not_start(ready.error());
    g_application_quit(G_APPLICATION(gtk_app));
    return false;
  }
  if (launch.request) remote->handle(*launch.request);
  talvira::bench_mark("setup-done");
  return true;
}

void on_activate(GtkApplication* gtk_app, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->set_up) {
    // A later launch handed over to this process: bring the main window forward, whatever
    // its arguments were.
    talvira::show_main_window(*launch->app);
    return;
  }
  const bool by_bus = g_application_get_flags(G_APPLICATION(gtk_app)) & G_APPLICATION_IS_SERVICE;
  // Started by the bus to be opened (the menu entry of a D-Bus activatable app): the
  // windows were made hidden in case an action had come first, so the main one is shown.
  if (set_up(gtk_app, *launch) && by_bus) talvira::show_main_window(*launch->app);
}

// One application action (`app.toggle-dictation`, …) from another program. The bus may
// deliver it before anything else when it started this process for it.
void on_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  const auto request = talvira::remote::request_for_action(g_action_get_name(G_ACTION(action)));
  if (!request || !launch->remote) return;
  if (!set_up(launch->gtk_app, *launch)) return;
  launch->remote->handle(*request);
}

// A press with the moment the desktop ran the press command (see kTimedPressAction).
void on_timed_press(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (!launch->remote || !parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_INT64)) return;
  if (!set_up(launch->gtk_app, *launch)) return;
  launch->remote->handle(talvira::remote::Request::Press, g_variant_get_int64(parameter));
}

}  // namespace

int main(int argc, char** argv) {
  talvira::bench_mark("main");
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
  // Held from here until this process owns the app's name (or hands over to another
  // instance): a request sent while GTK and the web engine start waits for the app instead
  // of finding it not running.
  std::unique_ptr<talvira::remote::StartClaim> starting;
  if (line.remote_request) {
    using talvira::remote::StartUnderWay;
    const bool may_start = talvira::remote::starts_app(*line.remote_request);
    if (may_start) starting = talvira::remote::StartClaim::take();
    // This launch's start is claimed, or another's is under way: a sender that passed its
    // lock on finds either.
    talvira::remote::release_passed_start_lock();
    // Holding the claim, this launch is the only start: only a running app is asked.
    // Without it, a start under way (another launch's) is waited for, and a stop or cancel
    // also looks a moment for one that is only beginning.
    const StartUnderWay under_way = starting    ? StartUnderWay::Ignore
                                    : may_start ? StartUnderWay::WaitFor
                                                : StartUnderWay::LookForAndWait;
    if (auto status = send_to_running_instance(*line.remote_request, under_way)) return *status;
    // None runs: this launch becomes the app, in the tray, and begins once it is ready.
    line.app_args.emplace_back("--autostart");
  } else {
    starting = talvira::remote::StartClaim::take();
    talvira::remote::release_passed_start_lock();
  }
  config.args = std::move(line.app_args);
  const bool automation = line.automation;

  // The windows' class is the application id, as the menu entry's StartupWMClass says, so
  // the desktop puts them under the installed entry and its icon.
  g_set_prgname(talvira::identity::kIdentifier);
  // Registering the application starts GTK in the first instance, which needs a display.
  if (!talvira::start_gtk()) return could_not_start("no display is available.");
  talvira::bench_mark("gtk-started");
  // Set once GDK has started: it overwrites, without freeing, a class given before.
  gdk_set_program_class(talvira::identity::kIdentifier);

  // Started by the bus (D-Bus activation): the first message says what is wanted, an
  // action or opening the window.
  const auto app_ref = talvira::take_gobject(gtk_application_new(
      talvira::identity::kIdentifier, line.bus_activated ? G_APPLICATION_IS_SERVICE : G_APPLICATION_DEFAULT_FLAGS));
  GtkApplication* gtk_app = app_ref.get();
  // Exported with the application when it registers: what other programs may ask of it.
  Launch launch{};
  launch.gtk_app = gtk_app;
  launch.request = line.remote_request;
  for (const auto& name : talvira::remote::kRequests) {
    const std::string action_name(name.action);
    const auto action = talvira::take_gobject(g_simple_action_new(action_name.c_str(), nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(on_action), &launch);
    g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(action.get()));
  }
  {
    const std::string timed(talvira::remote::kTimedPressAction);
    const auto action = talvira::take_gobject(g_simple_action_new(timed.c_str(), G_VARIANT_TYPE_INT64));
    g_signal_connect(action.get(), "activate", G_CALLBACK(on_timed_press), &launch);
    g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(action.get()));
  }
  talvira::GErrorRef error;
  if (!g_application_register(G_APPLICATION(gtk_app), nullptr, talvira::out_arg(error))) {
    std::string why = error ? error->message : "the application could not be registered";
    return could_not_start(why);
  }
  talvira::bench_mark("registered");
  // The app's own name is this process's or another's now: the start is no longer under way.
  starting.reset();
  char* run_argv[] = {argv[0], nullptr};
  if (g_application_get_is_remote(G_APPLICATION(gtk_app)) && line.remote_request) {
    // Another instance started meanwhile: the request goes to it.
    return send_to_running_instance(*line.remote_request, talvira::remote::StartUnderWay::Ignore).value_or(1);
  }
  if (g_application_get_is_remote(G_APPLICATION(gtk_app))) {
    // Another instance runs: running hands the activation to it (and flushes the bus, so
    // the request is never lost), then this process ends.
    return g_application_run(G_APPLICATION(gtk_app), 1, run_argv);
  }

  talvira::GtkShellOptions options;
  options.program = talvira::running_program();
  options.automation = automation;
  options.start_hidden = talvira::started_for_login(config) || line.bus_activated;
  if (auto folder = talvira::config_folder(config)) options.config_home = folder->parent_path();

  int status = 0;
  {
    talvira::Runtime runtime;
    talvira::GtkShell shell(std::move(options));
    talvira::App app(shell, runtime, config);
    talvira::install_presentation(app);
    talvira::RemoteRequests remote(app);
    launch.shell = &shell;
    launch.app = &app;
    launch.remote = &remote;
    g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), &launch);
    // X11 sessions get the key-grab provider; Wayland sessions use the portal instead.
    if (!talvira::is_wayland_session()) talvira::install_global_shortcuts(talvira::start_x11_shortcuts());
    talvira::bench_mark("app-made");
    g_application_run(G_APPLICATION(gtk_app), 1, run_argv);
    talvira::install_global_shortcuts(nullptr);  // its handlers reach `app`
    launch.remote = nullptr;
    status = launch.setup_status ? launch.setup_status : shell.exit_status();
    if (!talvira::end_background_work(app)) {
      // A thread is still inside a library call it could not be pulled out of. Exit-time
      // clean-up would free that library's state under it, so the process ends here.
      std::fflush(nullptr);
      _exit(status);
    }
  }
  return status;
}
