#pragma once
// The permission object that the pages show for device setup:
// {"microphone", "insertion", "clipboard", "requesting"}.
#include "spine/app.h"
#include "spine/presentation.h"  // publish_permissions

namespace talvira {

json build_permissions(App& app);
json get_permissions(App& app);
// On Wayland, asks the desktop (its own dialog) to allow typing through the RemoteDesktop
// portal and waits for the user; elsewhere there is nothing to ask.
Task<Result<json>> request_insertion_permission(App& app);
// Runs the microphone test on the blocking pool; the permission object, or the sentence.
Task<Result<json>> request_microphone_permission(App& app);

}  // namespace talvira
