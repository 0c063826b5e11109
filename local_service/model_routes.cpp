// The models' routes: GET /desktop/models lists the catalogue with each model's state,
// POST /desktop/models/<org>/<name>/download starts (or joins) a download, DELETE on the same
// address cancels it, and DELETE /desktop/models/<org>/<name> removes the model. Every route
// asks for the signed-in app's bearer token.
#include <string>

#include "local_service/dictation_service_impl.h"
#include "local_service/engines/whisper/model_folder.h"

namespace local_service {

namespace {

Response json_answer(unsigned status, const json& body) {
  return Response{status, "application/json", body.dump(), {}};
}

Response not_found() { return Response{404, "application/json", R"({"error":"not_found"})", {}}; }

Response unauthorized() { return json_answer(401, json{{"error", "Your session has expired. Please sign in again."}}); }

}  // namespace

void DictationService::Impl::route_models(LocalService& service, const std::weak_ptr<Impl>& weak) {
  service.route("GET", "/desktop/models", [weak](const Request& request) {
    auto me = weak.lock();
    if (!me) return not_found();
    if (!me->authorized(request)) return unauthorized();
    json models = json::array();
    for (const auto& state : me->models.list()) models.push_back(to_json(state));
    return json_answer(200, json{{"folder", me->models.folder().string()}, {"models", std::move(models)}});
  });
  // Each catalogue model has its own addresses; any other is not found.
  for (const auto& model : model_catalogue()) {
    const std::string id = model.id;
    const std::string address = "/desktop/models/" + id;
    service.route("POST", address + "/download", [weak, id](const Request& request) {
      auto me = weak.lock();
      if (!me) return not_found();
      if (!me->authorized(request)) return unauthorized();
      auto started = me->models.download(id);
      if (started) return json_answer(202, to_json(*started));
      if (started.error() == ModelDownloads::Refusal::Busy) {
        return json_answer(
            409, json{{"error", "busy"},
                      {"error_description", "Another model is downloading. Wait for it or cancel it first."}});
      }
      return not_found();
    });
    service.route("DELETE", address + "/download", [weak, id](const Request& request) {
      auto me = weak.lock();
      if (!me) return not_found();
      if (!me->authorized(request)) return unauthorized();
      me->models.cancel(id);
      return Response{204, "application/json", "", {}};
    });
    service.route("DELETE", address, [weak, id](const Request& request) {
      auto me = weak.lock();
      if (!me) return not_found();
      if (!me->authorized(request)) return unauthorized();
      // The files go first, so a dictation asking meanwhile finds no model rather than
      // loading one on its way out; dictations under way keep their mapping and finish.
      if (auto removed = me->models.remove(id); !removed) {
        return json_answer(500, json{{"error", "server_error"}, {"error_description", removed.error()}});
      }
      std::lock_guard lock(me->mutex);
      me->whisper.forget(me->models.folder() / whisper::flat_name(id));
      return Response{204, "application/json", "", {}};
    });
  }
}

}  // namespace local_service
