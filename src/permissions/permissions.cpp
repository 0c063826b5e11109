#include "permissions/permissions.h"

#include "output/delivery.h"

namespace talvira {

json build_permissions(App& app) {
  const bool wayland = is_wayland_session();
  return json{{"microphone", app.state().microphone_status.get()},
              {"accessibility", wayland ? "unsupported" : "granted"},
              {"input_monitoring", wayland ? "unsupported" : "granted"}};
}

json publish_permissions(App& app) {
  json permissions = build_permissions(app);
  app.emit("permission-state", permissions);
  return permissions;
}

json get_permissions(App& app) { return publish_permissions(app); }

Result<json> request_insertion_permission(App& app) {
  if (app.state().active_dictation.get()) return fail("Finish your dictation before changing permissions.");
  return publish_permissions(app);
}

Task<Result<json>> request_microphone_permission(App& app) { co_return build_permissions(app); }

}  // namespace talvira
