#pragma once
// The application handle: what every module reaches the shell, the runtime and AppState
// through. Lives from start-up until the process ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "spine/app_state.h"
#include "spine/shell.h"

namespace talvira {

class App;
class SecretStore;

// What the windows, the tray and the permission state do when a module below them asks
// (spine/presentation.h). The program fills it in once, right after making the App and
// before anything runs on it (install_presentation, src/app/windows.h).
struct Presentation {
  std::function<void(App&)> show_main_window;
  std::function<void(App&, const json&)> publish_dictation_state;
  std::function<json(App&)> publish_permissions;
};

struct AppConfig {
  // The hosted service ("talvira" in the settings).
  std::string api_base_url;
  std::string site_base_url;
  // The local service on this computer ("local"): its API over TLS, and the plain-HTTP
  // address of the sign-in page the browser opens (no certificate warning there).
  std::string local_api_base_url = "https://localhost:47913";
  std::string local_sign_in_base_url = "http://127.0.0.1:47914";
  std::vector<std::string> args;  // the command-line arguments after the program name
  // Overrides the user's configuration directory ($XDG_CONFIG_HOME or ~/.config); tests
  // point it into a temporary folder.
  std::optional<std::filesystem::path> config_home;
  // The credential store; none means the desktop's Secret Service. Unit tests put an
  // in-memory one here so they never touch the user's real keyring.
  std::shared_ptr<SecretStore> secret_store;
  // The same for the local service's sign-in, kept apart from the hosted one's.
  std::shared_ptr<SecretStore> local_secret_store;
  // The same for the transcription server's API key (the local service's server engine).
  std::shared_ptr<SecretStore> server_key_store;
  // The local service program to start when "local" is chosen and nothing listens; none
  // means the one beside this program's executable. Tests point it at the build's.
  std::optional<std::filesystem::path> local_service_program;
  // The local service's private folder (its CA and pairing secret); none means
  // $XDG_DATA_HOME (or ~/.local/share)/talvira-local-service. Tests point it at their own.
  std::optional<std::filesystem::path> local_service_folder;
};

class App {
 public:
  App(Shell& shell, Runtime& runtime, AppConfig config)
      : shell_(shell), runtime_(runtime), config_(std::move(config)) {}

  Shell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }
  const AppConfig& config() const { return config_; }

  // Present from setup step 3 on.
  AppState& state() { return *state_; }
  bool has_state() const { return state_ != nullptr; }
  void create_state(Settings settings, std::optional<std::string> pending_result_id) {
    state_ =
        std::make_unique<AppState>(runtime_.io().get_executor(), std::move(settings), std::move(pending_result_id));
  }

  Presentation& presentation() { return presentation_; }

  bool emit(std::string_view name, const json& payload) { return shell_.emit(name, payload); }
  void post_to_main(std::function<void()> fn) { shell_.post_to_main(std::move(fn)); }
  template <class T>
  void spawn(Task<T> task) {
    runtime_.spawn(std::move(task));
  }

 private:
  Shell& shell_;
  Runtime& runtime_;
  AppConfig config_;
  Presentation presentation_;
  std::unique_ptr<AppState> state_;
};

}  // namespace talvira
