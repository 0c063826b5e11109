#pragma once
// The dictation service on this computer (the talvira-local-service program), as the app
// reaches it when the user chose "This computer": whether it is installed, and starting it
// when nothing listens at its address.
#include <filesystem>
#include <optional>

#include "spine/app.h"

namespace talvira {

inline constexpr const char* kLocalServiceNotInstalled =
    "The dictation service for this computer is not installed; install the talvira-local-service package.";
inline constexpr const char* kLocalServiceDoesNotAnswer =
    "The dictation service on this computer does not answer, and Talvira could not restart it. Restart "
    "talvira-local-service yourself, then try again.";
inline constexpr const char* kLocalServiceDidNotStart =
    "The dictation service on this computer did not start. Try again, or start talvira-local-service yourself.";

// The program to start: `config.local_service_program` when set, else the one installed
// beside this program's own executable (both the dev build's bin folder and /usr/bin).
std::optional<std::filesystem::path> local_service_program(const AppConfig& config);

// The folder the local service keeps its certificate, pairing secret and sign-ins in:
// `config.local_service_folder` when set, else $XDG_DATA_HOME (or ~/.local/share) /
// talvira-local-service; none without a home.
std::optional<std::filesystem::path> local_service_folder(const AppConfig* config = nullptr);

// The CA certificate the local service made for this user: ca.pem in that folder.
std::optional<std::filesystem::path> local_service_ca_file();

// Whether the user unit talvira-local-service.service is installed for this user's
// systemd (system-wide or the user's own).
bool local_service_unit_installed();

// True when the local service can be used: installed, or a dev build's.
bool local_service_available(const AppConfig& config);

// Makes sure the local service answers at its address: nothing to do when its health
// answers; a service of this user that listens but does not answer within 3 s is ended;
// then it is started (the user unit when there is one, else the program itself, detached)
// and waited for up to 20 s. Fails with one of the sentences above.
Task<Status> ensure_local_service(App& app);

}  // namespace talvira
