#pragma once
// The one shared state object. Created once during start-up and kept until the process
// ends. Every field has its own guard; where several are held together the order is
// active_dictation, then dictation, then last_result.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.h"
#include "core/guarded.h"
#include "core/json.h"
#include "spine/active_dictation.h"
#include "spine/auth_session.h"
#include "spine/settings.h"

namespace talvira {

class WaylandTyping;

// The speech models of the service on this computer as the app last heard of them
// (dictation/speech_models.h).
struct ModelWatch {
  json sent = json::object();  // the last "model-state" payload sent of each model, by id
  bool polling = false;        // the download poll runs
  bool asked_again = false;    // a download began while the poll was ending
  std::string noted;           // "<id> <state>": the light engine's stand-in the overlay was told of
};

struct AppState {
  AppState(const asio::any_io_executor& runtime, Settings loaded, std::optional<std::string> pending)
      : auth_lock(runtime), settings(std::move(loaded)), pending_result_id(std::move(pending)) {}

  // The sign-in; its mutex may stay held across network waits. Reach `auth_session` only
  // while holding a guard from `auth_lock`.
  AsyncMutex auth_lock;
  std::optional<AuthSession> auth_session;

  Guarded<Settings> settings;
  Guarded<std::optional<std::string>> pending_result_id;
  Guarded<std::optional<std::string>> account_error;
  Guarded<std::string> microphone_status{"unknown"};
  Guarded<ActiveDictationHandle> active_dictation;
  Guarded<std::optional<json>> quota;
  Guarded<json> dictation{json{{"phase", "idle"}}};
  Guarded<json> shortcut{json{{"available", false}, {"description", "Setting up…"}}};
  Guarded<std::optional<json>> last_result;
  Guarded<std::optional<json>> last_permission_state;
  // Typing through the desktop's RemoteDesktop portal (Wayland), made on first use.
  Guarded<std::shared_ptr<WaylandTyping>> wayland_typing;
  // The transcription server's API key as the credential store last gave or took it:
  // nothing until the store was asked, "" when it holds none. Kept so a dictation does not
  // wait for the store each time.
  Guarded<std::optional<std::string>> server_key;
  Guarded<ModelWatch> models;

  std::atomic<std::uint64_t> dictation_generation{0};
  std::atomic<std::uint64_t> shortcut_generation{0};
  std::atomic<std::uint64_t> telemetry_in_flight{0};
  std::atomic<bool> connecting{false};
  std::atomic<bool> shortcut_down{false};
  std::atomic<bool> shortcut_capture{false};
  std::atomic<bool> microphone_test_running{false};
};

}  // namespace talvira
