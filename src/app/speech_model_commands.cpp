#include "app/speech_model_commands.h"

#include <boost/asio/post.hpp>
#include <memory>

#include "app/preferences.h"
#include "dictation/controller.h"
#include "dictation/speech_models.h"

namespace talvira {
namespace {

bool uses_model(const Settings& settings, const std::string& id) {
  return settings.service == "local" && settings.local_engine == "whisper" && settings.local_model == id;
}

// Runs `fn` on the main thread and resumes on the runtime with its status. A main loop
// that has stopped never runs it; the runtime then ends this task with the others. (A
// plain function handing back the operation: no coroutine frame holds `fn`.)
Task<Status> on_main_thread(App& app, std::function<Status()> fn) {
  auto initiation = [&app](auto handler, std::function<Status()> work) {
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    app.post_to_main([held, work = std::move(work)] {
      Status status = work();
      auto executor = asio::get_associated_executor(*held);
      asio::post(executor, [held, status = std::move(status)]() mutable { (*held)(std::move(status)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(initiation, asio::use_awaitable,
                                                                           std::move(fn));
}

// The settings as they are, with the light engine in place of the removed model.
Status switch_to_light_engine(App& app, const std::string& id) {
  Settings settings = app.state().settings.get();
  if (!uses_model(settings, id)) return {};
  settings.local_engine = "builtin";
  auto stored = apply_settings(app, settings);
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace

Task<Result<json>> remove_model_command(App& app, std::string id) {
  const bool in_use = uses_model(app.state().settings.get(), id);
  if (in_use && is_dictation_active(app)) co_return fail(kFinishBeforeRemovingModel);
  std::string removing = id;
  if (Status removed = co_await remove_model(app, std::move(removing)); !removed) co_return fail(removed.error());
  if (!in_use) co_return json{{"switched_engine", false}};
  // A dictation that starts before the switch finds the model gone in the service's list and
  // uses the light engine anyway.
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  std::function<Status()> switch_engine = [&app, id] { return switch_to_light_engine(app, id); };
  auto switching = on_main_thread(app, std::move(switch_engine));
  Status switched = co_await std::move(switching);
  if (!switched) co_return fail(switched.error());
  co_return json{{"switched_engine", true}};
}

}  // namespace talvira
