#pragma once
// The permission object that the pages show for device setup:
// {"microphone", "insertion", "clipboard", "requesting"}.
#include "spine/app.h"

namespace talvira {

// Builds the device-setup permission object, reports "permission_checked" for the values
// that changed since the last publish, sends "permission-state" and returns the object.
// Modules below this one reach it as publish_permissions (spine/presentation.h).
json publish_permission_state(App& app);

json build_permissions(App& app);
json get_permissions(App& app);
// On Wayland, asks the desktop (its own dialog) to allow typing through the RemoteDesktop
// portal and waits for the user; elsewhere there is nothing to ask.
Task<Result<json>> request_insertion_permission(App& app);
// Runs the microphone test on the blocking pool; the permission object, or the sentence.
Task<Result<json>> request_microphone_permission(App& app);

}  // namespace talvira
