#include "dictation/speech_models.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "auth/local_service.h"
#include "dictation/dictation_services.h"
#include "spine/service_client.h"

namespace talvira {

using std::chrono::steady_clock;

namespace {

// What get_access_token says while no sign-in is in memory: right after the user chose
// this computer, the app is still connecting to its service.
constexpr std::string_view kNotSignedIn = "Sign in to connect this computer.";
constexpr int kSignInWaits = 40;  // of 250 ms: 10 s for the connection to this computer
// A poll that gets no list this many times in a row (5 s) ends: the service has gone.
constexpr int kPollFailureLimit = 20;

Task<void> sleep_for(steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

Status check_model_id(const std::string& id) {
  if (!is_hub_model_id(id)) return fail(kModelIdInvalid);
  return {};
}

Task<Result<std::string>> models_token(App& app) {
  DictationServices services = dictation_services(app);
  for (int wait = 0;; ++wait) {
    Result<std::string> token = co_await services.access_token(app);
    if (token || wait == kSignInWaits || token.error() != kNotSignedIn) co_return token;
    if (chosen_service(app).service != "local") co_return token;
    co_await sleep_for(std::chrono::milliseconds(250));
  }
}

// One request to the service on this computer; a service that has ended since it was last
// asked is started again and asked once more. (Callers name the strings they pass: g++ 12
// mishandles temporaries inside a co_await expression.)
Task<Result<HttpResponse>> models_request(App& app, std::string method, std::string path,
                                          std::optional<std::string> token = std::nullopt) {
  if (chosen_service(app).service != "local") co_return fail(kModelsNeedThisComputer);
  if (!token) {
    Result<std::string> fresh = co_await models_token(app);
    if (!fresh) co_return fail(fresh.error());
    token = std::move(*fresh);
  }
  DictationServices services = dictation_services(app);
  HttpResponse answer = co_await services.service_request(app, method, path, *token, std::nullopt);
  if (!answer.sent() && !answer.refused_loopback_port) {
    auto starting = ensure_local_service(app);
    if (Status started = co_await std::move(starting); !started) co_return fail(started.error());
    answer = co_await services.service_request(app, method, path, *token, std::nullopt);
  }
  if (!answer.sent()) co_return fail(unanswered_sentence(answer));
  co_return answer;
}

bool is_model_entry(const json& model) {
  return model.is_object() && model.contains("id") && model["id"].is_string() && model.contains("state") &&
         model["state"].is_string();
}

Task<Result<json>> fetch_models(App& app, std::optional<std::string> token = std::nullopt) {
  std::string method = "GET";
  std::string path = "/desktop/models";
  Result<HttpResponse> answer = co_await models_request(app, std::move(method), std::move(path), std::move(token));
  if (!answer) co_return fail(answer.error());
  if (answer->status == 404) co_return fail(kModelsUnsupported);
  Result<json> value = read_service_json(*answer);
  if (!value) co_return fail(value.error());
  if (!value->is_object() || !value->contains("models") || !(*value)["models"].is_array())
    co_return fail(kModelListInvalid);
  json models = json::array();
  for (const json& model : (*value)["models"])
    if (is_model_entry(model)) models.push_back(model);
  co_return models;
}

// Sends "model-state" for every model whose state differs from the one last sent; true
// while one of them downloads.
bool publish_model_states(App& app, const json& models) {
  std::vector<json> changed;
  bool downloading = false;
  app.state().models.with([&](ModelWatch& watch) {
    for (const json& model : models) {
      json event = model_state_event(model);
      const std::string id = event["id"].get<std::string>();
      const std::string state = event["state"].get<std::string>();
      downloading = downloading || state == "downloading";
      // Once ready, a later stretch without the model is told of again.
      if (state == "ready" && watch.noted.starts_with(id + " ")) watch.noted.clear();
      auto sent = watch.sent.find(id);
      if (sent != watch.sent.end() && *sent == event) continue;
      watch.sent[id] = event;
      changed.push_back(std::move(event));
    }
  });
  for (const json& event : changed) app.emit("model-state", event);
  return downloading;
}

Task<void> poll_downloads(App& app);

// Starts the poll unless it runs; a poll that is about to end is asked to go on.
void watch_downloads(App& app) {
  const bool start = app.state().models.with([](ModelWatch& watch) {
    if (watch.polling) {
      watch.asked_again = true;
      return false;
    }
    watch.polling = true;
    return true;
  });
  if (start) app.spawn(poll_downloads(app));
}

Task<void> poll_downloads(App& app) {
  int failures = 0;
  for (;;) {
    bool more = false;
    try {
      co_await sleep_for(kModelPollInterval);
      Result<json> models = co_await fetch_models(app);
      if (models) {
        failures = 0;
        more = publish_model_states(app, *models);
      } else {
        more = ++failures < kPollFailureLimit;
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the poll ends as if no model downloaded
    }
    if (more) continue;
    const bool again = app.state().models.with([](ModelWatch& watch) {
      if (std::exchange(watch.asked_again, false)) return true;
      watch.polling = false;
      return false;
    });
    if (!again) co_return;
  }
}

// The list once more after a change, for the pages; a failure leaves the last states.
Task<void> refresh_states(App& app) {
  Result<json> models = co_await fetch_models(app);
  if (models && publish_model_states(app, *models)) watch_downloads(app);
}

std::string model_path(const std::string& id) { return "/desktop/models/" + id; }

// The sentence for a refused change of `id`: the service's own, or "not offered" for a 404.
std::string refusal(const HttpResponse& answer, const std::string& id) {
  if (answer.status == 404) return model_not_offered(id);
  Result<json> value = read_service_json(answer);
  return value ? std::string(kModelListInvalid) : value.error();
}

}  // namespace

std::string model_not_offered(const std::string& id) {
  return "The dictation service on this computer does not offer the model " + id + ".";
}

json model_state_event(const json& model) {
  auto number = [&](const char* key) {
    auto it = model.find(key);
    return it != model.end() && it->is_number() && it->get<double>() >= 0 ? *it : json(0);
  };
  auto it = model.find("message");
  return json{{"id", model.value("id", "")},
              {"state", model.value("state", "")},
              {"downloaded_bytes", number("downloaded_bytes")},
              {"total_bytes", number("total_bytes")},
              {"bytes_per_second", number("bytes_per_second")},
              {"message", it != model.end() && it->is_string() ? *it : json("")}};
}

Task<Result<json>> list_models(App& app) {
  Result<json> models = co_await fetch_models(app);
  if (!models) co_return fail(models.error());
  if (publish_model_states(app, *models)) watch_downloads(app);
  co_return models;
}

Task<Result<json>> download_model(App& app, std::string id) {
  if (Status valid = check_model_id(id); !valid) co_return fail(valid.error());
  std::string method = "POST";
  std::string path = model_path(id) + "/download";
  Result<HttpResponse> answer = co_await models_request(app, std::move(method), std::move(path));
  if (!answer) co_return fail(answer.error());
  if (answer->status < 200 || answer->status >= 300) co_return fail(refusal(*answer, id));
  Result<json> model = read_service_json(*answer);
  if (!model) co_return fail(model.error());
  if (!is_model_entry(*model) || (*model)["id"] != id) co_return fail(kModelListInvalid);
  publish_model_states(app, json::array({*model}));
  // Watched even when it answered "ready" at once: two pages may have asked together.
  watch_downloads(app);
  co_return *model;
}

Task<Status> cancel_model_download(App& app, std::string id) {
  if (Status valid = check_model_id(id); !valid) co_return fail(valid.error());
  std::string method = "DELETE";
  std::string path = model_path(id) + "/download";
  Result<HttpResponse> answer = co_await models_request(app, std::move(method), std::move(path));
  if (!answer) co_return fail(answer.error());
  if (answer->status < 200 || answer->status >= 300) co_return fail(refusal(*answer, id));
  co_await refresh_states(app);
  co_return Status{};
}

Task<Status> remove_model(App& app, std::string id) {
  if (Status valid = check_model_id(id); !valid) co_return fail(valid.error());
  std::string method = "DELETE";
  std::string path = model_path(id);
  Result<HttpResponse> answer = co_await models_request(app, std::move(method), std::move(path));
  if (!answer) co_return fail(answer.error());
  if (answer->status < 200 || answer->status >= 300) co_return fail(refusal(*answer, id));
  co_await refresh_states(app);
  co_return Status{};
}

Task<std::optional<std::string>> model_stand_in(App& app, const Settings& settings, const std::string& token) {
  if (settings.service != "local" || settings.local_engine != "whisper" || !is_hub_model_id(settings.local_model))
    co_return std::nullopt;
  // Without a list (an older service, no answer) the service is asked for Whisper and says
  // itself what is missing.
  std::optional<std::string> asked_with = token;
  Result<json> models = co_await fetch_models(app, std::move(asked_with));
  if (!models) co_return std::nullopt;
  publish_model_states(app, *models);
  std::optional<std::string> state;
  for (const json& model : *models)
    if (model["id"] == settings.local_model) state = model["state"].get<std::string>();
  if (!state || *state == "ready") co_return std::nullopt;
  const std::string noted = settings.local_model + " " + *state;
  const bool tell =
      app.state().models.with([&](ModelWatch& watch) { return std::exchange(watch.noted, noted) != noted; });
  if (tell) app.emit("engine-fallback", json{{"model", settings.local_model}, {"state", *state}});
  co_return state;
}

std::optional<json> model_folder_problem(const std::string& path) {
  namespace fs = std::filesystem;
  auto problem = [](const char* code, json missing = json::array()) {
    return json{{"problem", code}, {"missing", std::move(missing)}};
  };
  if (path.empty() || path.front() != '/') return problem("not_absolute");
  std::error_code error;
  if (!fs::is_directory(path, error)) return problem("no_folder");
  static const char* const kFiles[] = {
      "config.json", "generation_config.json", "preprocessor_config.json", "vocab.json",
      "merges.txt",  "model.safetensors"};
  json missing = json::array();
  for (const char* name : kFiles) {
    if (fs::is_regular_file(fs::path(path) / name, error) && fs::file_size(fs::path(path) / name, error) > 0) continue;
    missing.push_back(name);
  }
  if (!missing.empty()) return problem("missing", std::move(missing));
  // A model's config.json is a few kilobytes; a larger one is not read.
  std::optional<json> config;
  if (fs::file_size(fs::path(path) / "config.json", error) <= 1024 * 1024) {
    std::ifstream in(fs::path(path) / "config.json", std::ios::binary);
    config = parse_json_strict(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  if (!config || !config->is_object() || config->value("model_type", json()) != "whisper")
    return problem("not_whisper");
  return std::nullopt;
}

Status check_model_folder(const std::string& path) {
  auto found = model_folder_problem(path);
  if (!found) return {};
  const std::string code = (*found)["problem"];
  if (code == "not_absolute") return fail("Enter the absolute path of the model's folder, starting with /.");
  if (code == "no_folder") return fail("There is no folder at " + path + ".");
  if (code == "missing") {
    std::string names;
    for (const auto& name : (*found)["missing"]) names += (names.empty() ? "" : ", ") + name.get<std::string>();
    return fail("The folder " + path + " lacks " + names +
                ": choose a folder holding a Whisper model's files as the Hugging Face hub publishes them.");
  }
  return fail("The folder " + path +
              " holds another kind of model: its config.json does not describe a Whisper model.");
}

}  // namespace talvira
