// The speech model commands and the engine a dictation asks for, against a stand-in for the
// local service's model routes on the in-process service.
#include <gtest/gtest.h>

#include <mutex>

#include "app/speech_model_commands.h"
#include "dictation/recording_session.h"
#include "dictation/speech_models.h"
#include "dictation_fixture.h"
#include "spine/preferences_file.h"

namespace talvira::testing {
namespace {

using local_service::Request;
using local_service::Response;

// The model routes as the service answers them: a catalogue of two models, one download
// at a time, the bearer token checked. The test moves a download on by changing `models`.
class StandInModels {
 public:
  // The handlers capture `this`, so the object must stay where it is for as long as the service
  // can call a route. The catalogue is filled before the first route is registered, so no request
  // can find it empty.
  explicit StandInModels(local_service::LocalService& service) {
    models =
        json::array({entry("openai/whisper-tiny", "Tiny", 151000000), entry("openai/whisper-base", "Base", 290000000)});
    service.route("GET", "/desktop/models", [this](const Request& r) {
      std::lock_guard lock(mutex);
      // The token is checked before anything is read, so a request without it gets a 401 and not
      // the list.
      if (!authorized(r)) return answer(401, json{{"error", "Your session has expired. Please sign in again."}});
      return answer(200, json{{"folder", "/home/me/.local/share/talvira-local-service/models"}, {"models", models}});
    });
    // Each model's own routes, which take the place of the service's for those paths; the
    // last two are ids the service does not offer.
    for (const char* id : {"openai/whisper-tiny", "openai/whisper-base", "openai/whisper-large", "someone/else"}) {
      // An id holds a slash of its own, so every path is registered whole, such as
      // /desktop/models/openai/whisper-tiny/download.
      const std::string path = std::string("/desktop/models/") + id;
      // One handler serves all three routes and tells them apart by the method and the /download
      // ending.
      service.route("POST", path + "/download", [this](const Request& r) { return change(r); });
      service.route("DELETE", path + "/download", [this](const Request& r) { return change(r); });
      service.route("DELETE", path, [this](const Request& r) { return change(r); });
    }
  }

  // A model starts absent with nothing downloaded, and total_bytes equals size_bytes from the
  // beginning, so a test that moves a download on need only change the downloaded bytes and the
  // state.
  static json entry(const std::string& id, const std::string& name, std::uint64_t size) {
    return json{{"id", id},          {"name", name},          {"size_bytes", size},  {"languages", "all"},
                {"state", "absent"}, {"downloaded_bytes", 0}, {"total_bytes", size}, {"bytes_per_second", 0},
                {"message", ""}};
  }

  // Changes the model `id` under the lock.
  void update(const std::string& id, const std::function<void(json&)>& change) {
    // The mutex is not recursive: `change` runs with it held and must not call update again or
    // send a request that waits for one of these routes.
    std::lock_guard lock(mutex);
    // An id that is not in the catalogue changes nothing and reports nothing, so a mistyped id
    // shows up only as a later expectation that fails.
    if (json* model = find(id)) change(*model);
  }

  // Guards `models`, which the route handlers and the test's own thread both use.
  std::mutex mutex;
  json models;

 private:
  static Response answer(unsigned status, const json& body) {
    return Response{status, "application/json", body.dump(), {}};
  }
  // The header is looked up by its lower-case name and the whole value must match, "Bearer "
  // included.
  static bool authorized(const Request& r) {
    auto it = r.headers.find("authorization");
    return it != r.headers.end() && it->second == "Bearer test-access-token";
  }
  // The caller holds the mutex. The pointer leads into the `models` array itself, so changes made
  // through it are what the next list shows.
  json* find(const std::string& id) {
    for (json& model : models)
      if (model["id"] == id) return &model;
    return nullptr;
  }

  // Answers downloads, cancels and removals. The lock is held from the look-up to the answer, so
  // the check for another download and the change of state cannot be split by a second request.
  Response change(const Request& r) {
    std::lock_guard lock(mutex);
    if (!authorized(r)) return answer(401, json{{"error", "Your session has expired. Please sign in again."}});
    // For /desktop/models/openai/whisper-tiny/download this leaves openai/whisper-tiny/download,
    // and cutting the nine characters of /download then leaves the id openai/whisper-tiny.
    std::string path = r.target.substr(std::string("/desktop/models/").size());
    const bool download = path.ends_with("/download");
    if (download) path.resize(path.size() - std::string("/download").size());
    json* model = find(path);
    // The two ids that have routes but no catalogue entry end here.
    if (!model) return answer(404, json{{"error", "not_found"}});
    if (r.method == "POST" && download) {
      // The model's own id is left out of the check, so asking again for a download that is
      // already running gets a 202 and not a 409.
      for (const json& other : models)
        if (other["state"] == "downloading" && other["id"] != path)
          return answer(409,
                        json{{"error", "busy"},
                             {"error_description", "Another model is downloading. Wait for it or cancel it first."}});
      // A model that is ready stays ready; asking for it again does not start it over.
      if ((*model)["state"] != "ready") (*model)["state"] = "downloading";
      return answer(202, *model);
    }
    // Cancelling a download and removing a model end the same way, absent with no bytes, so the
    // path's ending plays no part here.
    if (r.method == "DELETE") {
      (*model)["state"] = "absent";
      (*model)["downloaded_bytes"] = 0;
      return Response{204, "application/json", "", {}};
    }
    return answer(404, json{{"error", "not_found"}});
  }
};

class SpeechModels : public DictationFixture {
 public:
  void SetUp() override {
    DictationFixture::SetUp();
    // Set after the base SetUp. With these settings openai/whisper-base is the model in use, which
    // the tests on removal and on the fallback engine rely on.
    app.state().settings.with([](Settings& s) {
      s.service = "local";
      s.local_engine = "whisper";
      s.local_model = "openai/whisper-base";
    });
  }

  // The payloads for one model in the order they were recorded, so back() is the latest state
  // sent. A payload without an id reads as "" and is passed over.
  std::vector<json> model_events(const std::string& id) {
    std::vector<json> out;
    for (const auto& e : shell.events_named("model-state"))
      if (e.payload.value("id", "") == id) out.push_back(e.payload);
    return out;
  }
  bool polling() { return app.state().models.get().polling; }
  // The engine of the session request (keys in the service's order).
  nlohmann::json dictate() {
    microphone.script.max_bytes = 32000;
    // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(invoke("start_dictation"));
    wait_until_done();
    auto record = dictations.last();
    // Plain nlohmann::json sorts its keys, so the comparisons in the tests do not depend on their
    // order. Without a recorded session the result is null, which fails those comparisons.
    return record ? nlohmann::json(record->create_body["engine"]) : nlohmann::json(nullptr);
  }

  StandInModels models{service};
};

TEST_F(SpeechModels, ADownloadIsFollowedToReadyWithItsProgressThenThePollEnds) {
  auto listed = invoke("list_models");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1]["id"], "openai/whisper-base");
  EXPECT_EQ((*listed)[1]["size_bytes"], 290000000);
  // Reading the list does not start the poll while nothing is downloading.
  EXPECT_FALSE(polling());

  auto started = invoke("download_model", json{{"id", "openai/whisper-base"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["state"], "downloading");

  models.update("openai/whisper-base", [](json& m) {
    m["downloaded_bytes"] = 100000000;
    m["bytes_per_second"] = 5000000;
  });
  // The changed numbers reach the shell only through a later poll, so the test waits for the
  // event. It looks at the last one, as an earlier event may still carry 0 bytes.
  ASSERT_TRUE(eventually([&] {
    auto events = model_events("openai/whisper-base");
    return !events.empty() && events.back()["downloaded_bytes"] == 100000000;
  }));
  // The payload is compared whole: it carries the id and the progress fields, but not the name,
  // size_bytes or languages of the catalogue entry.
  EXPECT_EQ(model_events("openai/whisper-base").back(), (json{{"id", "openai/whisper-base"},
                                                              {"state", "downloading"},
                                                              {"downloaded_bytes", 100000000},
                                                              {"total_bytes", 290000000},
                                                              {"bytes_per_second", 5000000},
                                                              {"message", ""}}));

  models.update("openai/whisper-base", [](json& m) {
    m["state"] = "ready";
    m["downloaded_bytes"] = 290000000;
  });
  ASSERT_TRUE(eventually([&] { return model_events("openai/whisper-base").back()["state"] == "ready"; }));
  // Waited for separately, since the ready event may be seen a moment before the polling flag is
  // cleared.
  EXPECT_TRUE(eventually([&] { return !polling(); }));
  // A state is sent once, however often it is polled.
  auto events = model_events("openai/whisper-base");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const json& e) { return e["state"] == "ready"; }), 1);
}

TEST_F(SpeechModels, RefusalsSettleWithTheirSentence) {
  models.update("openai/whisper-tiny", [](json& m) { m["state"] = "downloading"; });
  struct Case {
    const char* what;
    const char* command;
    std::string id;
    std::string sentence;
  };
  const Case cases[] = {
      {"another model downloads", "download_model", "openai/whisper-base",
       "Another model is downloading. Wait for it or cancel it first."},
      {"not in the catalogue", "download_model", "openai/whisper-large", model_not_offered("openai/whisper-large")},
      {"an id that climbs folders", "download_model", "openai/..", kModelIdInvalid},
      {"a folder is no model id", "remove_model", "/home/me/whisper", kModelIdInvalid},
      {"an id with a query", "cancel_model_download", "openai/whisper-base?x=1", kModelIdInvalid},
      {"remove what is not offered", "remove_model", "someone/else", model_not_offered("someone/else")},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the check for no requests below sees only what this command sent.
    service.clear_requests();
    auto answer = invoke(c.command, json{{"id", c.id}});
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.sentence) << c.what;
    // An id of the wrong shape is refused by the app itself, before a request is made. The other
    // refusals may well come from the service.
    if (c.sentence == kModelIdInvalid) EXPECT_TRUE(service.requests().empty()) << c.what;
  }

  // The hosted service has no models of this computer.
  app.state().settings.with([](Settings& s) { s.service = "talvira"; });
  EXPECT_EQ(invoke("list_models").error(), kModelsNeedThisComputer);
  app.state().settings.with([](Settings& s) { s.service = "local"; });
  // A service from before the models were managed.
  service.route("GET", "/desktop/models", [](const Request&) { return Response{404, "application/json", "{}", {}}; });
  EXPECT_EQ(invoke("list_models").error(), kModelsUnsupported);
}

TEST_F(SpeechModels, RemovingTheModelInUseSwitchesToTheLightEngineAndCancelLeavesNothing) {
  // Both models are ready, but only base is the one the settings name, so the two removals must
  // come out differently.
  models.update("openai/whisper-tiny", [](json& m) { m["state"] = "ready"; });
  models.update("openai/whisper-base", [](json& m) { m["state"] = "ready"; });

  auto other = invoke("remove_model", json{{"id", "openai/whisper-tiny"}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, (json{{"switched_engine", false}}));
  EXPECT_EQ(app.state().settings.get().local_engine, "whisper");
  // Checked without waiting: the event has to be out by the time the command answers.
  EXPECT_EQ(model_events("openai/whisper-tiny").back()["state"], "absent");

  auto in_use = invoke("remove_model", json{{"id", "openai/whisper-base"}});
  ASSERT_TRUE(in_use) << in_use.error();
  EXPECT_EQ(*in_use, (json{{"switched_engine", true}}));
  const Settings stored = app.state().settings.get();
  EXPECT_EQ(stored.local_engine, "builtin");
  // Only the engine changes. The chosen model's name stays in the settings.
  EXPECT_EQ(stored.local_model, "openai/whisper-base");
  // Read back from the file, so the switch must be saved and not only held in memory.
  EXPECT_EQ(load_settings(app.config())->local_engine, "builtin");
  ASSERT_FALSE(shell.events_named("settings-state").empty());
  EXPECT_EQ(shell.events_named("settings-state").back().payload["local_engine"], "builtin");

  // Both models are absent by now, so no other download stands in the way of this one.
  ASSERT_TRUE(invoke("download_model", json{{"id", "openai/whisper-tiny"}}));
  ASSERT_TRUE(invoke("cancel_model_download", json{{"id", "openai/whisper-tiny"}}));
  EXPECT_EQ(model_events("openai/whisper-tiny").back()["state"], "absent");
  EXPECT_TRUE(eventually([&] { return !polling(); }));
}

TEST_F(SpeechModels, TheLightEngineStandsInWhileTheModelDownloadsAndTheOverlayHearsOfItOnce) {
  const nlohmann::json builtin{{"kind", "builtin"}};
  models.update("openai/whisper-base", [](json& m) { m["state"] = "downloading"; });
  // Two dictations run while the model downloads. Both get the light engine, but the event below
  // is sent for the first alone.
  EXPECT_EQ(dictate(), builtin);
  EXPECT_EQ(dictate(), builtin);
  auto notes = shell.events_named("engine-fallback");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].payload, (json{{"model", "openai/whisper-base"}, {"state", "downloading"}}));

  // Ready: the next dictation uses it, with the time it stays loaded.
  app.state().settings.with([](Settings& s) { s.model_idle_minutes = 0; });
  models.update("openai/whisper-base", [](json& m) { m["state"] = "ready"; });
  // Zero idle minutes is a value of its own and is passed on as 0, not dropped as if it were
  // unset.
  EXPECT_EQ(dictate(), (nlohmann::json{{"kind", "whisper"}, {"model", "openai/whisper-base"}, {"idle_minutes", 0}}));

  // Gone again (removed outside the app): told once more.
  models.update("openai/whisper-base", [](json& m) { m["state"] = "absent"; });
  EXPECT_EQ(dictate(), builtin);
  // The count covers the whole test: one from the download and one from the model going absent
  // after it was ready.
  EXPECT_EQ(shell.events_named("engine-fallback").size(), 2u);

  // A folder of the user's, and a service that keeps no list, are asked for as chosen.
  app.state().settings.with([](Settings& s) { s.local_model = "/home/me/whisper-base"; });
  // A path is not in the catalogue, yet it does not fall back to the light engine; it goes to the
  // service unchanged.
  EXPECT_EQ(dictate()["model"], "/home/me/whisper-base");
  app.state().settings.with([](Settings& s) { s.local_model = "openai/whisper-base"; });
  service.route("GET", "/desktop/models", [](const Request&) { return Response{404, "application/json", "{}", {}}; });
  EXPECT_EQ(dictate()["kind"], "whisper");
}

}  // namespace
}  // namespace talvira::testing
