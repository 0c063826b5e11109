#pragma once
// The permission object that the pages show for device setup.
#include "app/app.h"

namespace talvira {

json build_permissions(App& app);
// Builds the permission object and sends "permission-state"; returns the object.
json publish_permissions(App& app);
json get_permissions(App& app);
Result<json> request_insertion_permission(App& app);
Task<Result<json>> request_microphone_permission(App& app);

}  // namespace talvira
