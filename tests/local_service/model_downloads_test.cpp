// The models' downloads against a stand-in hub on loopback (a cut connection resumed, ranges
// refused, damaged files, refusals, a trickling server cancelled, a full disk, two asks at
// once), their routes, the idle unload and removal of loaded models, and one real download
// of whisper-tiny from the hub when TALVIRA_HUB_TESTS is 1.
#include "local_service/model_downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "local_service/dictations.h"
#include "local_service/engines/scripted.h"
#include "local_service/engines/whisper/model_folder.h"
#include "local_service/librivox.h"
#include "local_service/local_service.h"
#include "local_service/session_request.h"
#include "local_service/stand_in_hub.h"
#include "local_service/stream_client.h"
#include "local_service/whisper_models.h"
#include "support/refused_port.h"

namespace talvira::testing {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using json = nlohmann::json;
using local_service::ModelDownloads;
using namespace std::chrono_literals;

constexpr const char* kTiny = "openai/whisper-tiny";
// Larger than the 100'000 bytes after which one test cuts the connection, so the cut falls inside
// the weights, and larger than the 150'000 free bytes of the small disk, so the model cannot fit
// there.
constexpr std::size_t kWeights = 300'000;
constexpr auto kDeadline = 60s;

// A folder of the test's own, removed afterwards.
struct TemporaryFolder {
  TemporaryFolder() {
    // mkdtemp writes the folder's real name over the X's in place, so it needs a mutable string.
    // It returns a pointer into that string, and path takes its own copy before the string goes.
    std::string pattern = (fs::temp_directory_path() / "model-downloads-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    // The overload with an error code does not throw when something cannot be removed; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Sets an environment variable for the test's life.
struct Environment {
  // The old value is copied before setenv runs, because the pointer from getenv may no longer be
  // valid once the variable changes.
  Environment(const char* name, const std::string& value) : name(name) {
    if (const char* old = std::getenv(name)) before = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist before is unset again rather than left empty. Objects in one
  // scope are destroyed in reverse order, so nested changes unwind correctly.
  ~Environment() {
    if (before) ::setenv(name, before->c_str(), 1);
    else ::unsetenv(name);
  }
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name;
  // Without a value when the variable was not set, which differs from one that was set to an empty
  // string.
  std::optional<std::string> before;
};

// The same seed gives the same bytes on each call, so two separate calls of small_model() have
// equal weights and a test can compare a downloaded file with a freshly built model. Each byte is
// the low eight bits of one number from the generator.
std::string random_bytes_of(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// A model as the hub lists it: the files the engine needs, one optional file, and weights
// large enough to be cut in the middle.
StandInHub::Model small_model() {
  StandInHub::Model model;
  // Each file contains its own name, so two files stored under each other's names would fail the
  // content comparison.
  for (const auto& name : local_service::whisper::model_files()) model.files[name] = "{\"file\":\"" + name + "\"}";
  model.files["tokenizer.json"] = "{}";
  // Assigned after the loop, so the random bytes replace the short text if the engine's list names
  // the weights too.
  model.files["model.safetensors"] = random_bytes_of(kWeights, 7);
  model.large = {"model.safetensors"};
  return model;
}

// Holds the server, the models folder and the options that point at both. Tests change options
// first and construct ModelDownloads from them afterwards. As that object is declared after the
// Hub, it is destroyed before it, while the server and the folder still exist.
struct Hub {
  explicit Hub(StandInHub::Model model = small_model()) {
    hub.add(kTiny, model);
    options.folder = folder.path / "models";
    options.endpoint = hub.endpoint();
  }
  StandInHub hub;
  TemporaryFolder folder;
  local_service::ModelDownloadOptions options;

  // The slash of the model id becomes two dashes, so each model is a single folder directly under
  // the models folder.
  fs::path own() const { return options.folder / "openai--whisper-tiny"; }
  // Where an unfinished model lies; partial files have the suffix .part, as in
  // model.safetensors.part.
  fs::path staging() const { return options.folder / ".downloads" / "openai--whisper-tiny"; }
};

// download() only starts the work, so the state is read after wait_until_idle. A download that
// fails later still passes both checks here and shows as a state other than "ready" with a
// message, which the caller must test. The checks are EXPECT because gtest's ASSERT macros need a
// function that returns void.
local_service::ModelState downloaded(ModelDownloads& downloads, const std::string& id = kTiny) {
  EXPECT_TRUE(downloads.download(id).has_value());
  EXPECT_TRUE(downloads.wait_until_idle(kDeadline));
  return *downloads.state(id);
}

std::string read_all(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so comparing it with real content fails
  // the test.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the download has fetched something, or fails at the deadline.
void wait_for_bytes(ModelDownloads& downloads) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Polling works because the callers make the hub trickle, which keeps the download under way
  // while they look at it.
  while (downloads.state(kTiny)->downloaded_bytes == 0) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download fetched nothing";
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ModelDownloads, AModelIsFetchedCheckedAndMovedIntoAPrivateFolderWhole) {
  Hub h;
  // The constructor fetches nothing: the state is "absent" and the size is an estimate until a
  // download has read the hub's file list.
  ModelDownloads downloads(h.options);
  EXPECT_EQ(downloads.state(kTiny)->state, "absent");
  EXPECT_EQ(downloads.state(kTiny)->size_bytes, 151'000'000U);  // the built-in figure until the hub tells
  const auto state = downloaded(downloads);
  EXPECT_EQ(state.state, "ready");
  EXPECT_EQ(state.message, "");
  std::uint64_t total = 0;
  // The expected contents come from a second small_model(), equal to the one served because its
  // random bytes have a fixed seed. The sum of the sizes is then the exact figure that must
  // replace the estimate.
  for (const auto& [name, content] : small_model().files) {
    EXPECT_EQ(read_all(h.own() / name), content) << name;
    total += content.size();
  }
  EXPECT_EQ(state.size_bytes, total);  // the hub's own figure now
  EXPECT_EQ(state.downloaded_bytes, total);
  EXPECT_FALSE(fs::exists(h.own() / "README.md"));  // only what the engine reads
  EXPECT_FALSE(fs::exists(h.staging()));
  // The shared .downloads folder stays after a download; only the model's own folder inside it has
  // gone.
  for (const auto& folder : {h.options.folder, h.options.folder / ".downloads", h.own()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: 0700 gives access to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700U) << folder;
  }
  // A model that is ready is not fetched again.
  EXPECT_EQ(downloads.download(kTiny)->state, "ready");
  // Still one request for the file list after the second download(), so the answer "ready" came
  // without asking the hub.
  EXPECT_EQ(h.hub.asked(kTiny, "tree").size(), 1U);
}

TEST(ModelDownloads, ACutConnectionResumesWhereItStopped) {
  constexpr std::size_t kCut = 100'000;
  // The total served tells the two cases apart. With ranges it is 100'000 + 200'000 = 300'000
  // bytes; without them the second answer is the whole file, so 100'000 + 300'000 = 400'000. The
  // stored file must be the same in both, so the restart may not append to the first part.
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges honoured" : "ranges ignored");
    auto model = small_model();
    model.cut_at["model.safetensors"] = kCut;
    model.ranges = ranges;
    Hub h(model);
    ModelDownloads downloads(h.options);
    EXPECT_EQ(downloaded(downloads).state, "ready");
    EXPECT_EQ(read_all(h.own() / "model.safetensors"), model.files["model.safetensors"]);
    const auto asked = h.hub.asked(kTiny, "model.safetensors");
    // An ASSERT, because the lines below index both requests.
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[0].served, kCut);
    // Byte positions count from 0, so after 100'000 bytes the first missing one is number 100'000.
    // The request is the same in both cases; only the hub's answer differs.
    EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(kCut) + "-");
    // Honoured, the bytes before the cut are not fetched twice; refused, the file starts over.
    EXPECT_EQ(h.hub.served(kTiny, "model.safetensors"), ranges ? kWeights : kWeights + kCut);
  }
}

TEST(ModelDownloads, WhatAStoppedServiceFetchedIsResumedByTheNextDownload) {
  auto model = small_model();
  // Slow enough for the service to be stopped while the weights are still on their way.
  model.trickle = 4096;
  Hub h(model);
  {
    ModelDownloads downloads(h.options);
    ASSERT_TRUE(downloads.download(kTiny).has_value());
    // Waits for bytes of the weights in particular; the model's progress figure could already have
    // grown from the small files.
    for (auto deadline = std::chrono::steady_clock::now() + kDeadline; h.hub.served(kTiny, "model.safetensors") == 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the weights were never asked for";
      std::this_thread::sleep_for(10ms);
    }
  }  // the service stops in the middle of the weights
  EXPECT_FALSE(fs::exists(h.own()));
  // Changes the model inside the running hub, so the second download runs at full speed.
  h.hub.change(kTiny, [](StandInHub::Model& m) { m.trickle = 0; });
  // A new object over the same folder: whatever it resumes from must have been found on disk, not
  // in memory.
  ModelDownloads downloads(h.options);
  EXPECT_EQ(downloaded(downloads).state, "ready");
  EXPECT_EQ(read_all(h.own() / "model.safetensors"), model.files["model.safetensors"]);
  const auto asked = h.hub.asked(kTiny, "model.safetensors");
  ASSERT_EQ(asked.size(), 2U);
  ASSERT_TRUE(asked[1].range.starts_with("bytes="));
  // Skips the six characters of "bytes="; stoull stops by itself at the dash that ends the range.
  const std::size_t resumed_from = std::stoull(asked[1].range.substr(6));
  EXPECT_GT(resumed_from, 0U);
  // The hub may have sent bytes that were never written before the stop, so the resumed position
  // may be lower than what it served, but not higher.
  EXPECT_LE(resumed_from, asked[0].served);  // what reached the file before the stop
  // The second request brings exactly the rest: resumed at 40'960, it would be 259'040 bytes.
  EXPECT_EQ(asked[1].served, kWeights - resumed_from);
  std::printf("resumed at byte %zu of %zu: fetched %zu bytes\n", resumed_from, kWeights, asked[1].served);
}

TEST(ModelDownloads, AFileThatFailsItsDigestIsFetchedAgainOnce) {
  // The number of times the hub sends the weights damaged. With 1 the second fetch is good; with 2
  // both are bad and the download gives up. Either way there are two requests, so there is no
  // third attempt.
  for (const int times : {1, 2}) {
    SCOPED_TRACE(times);
    auto model = small_model();
    model.damaged["model.safetensors"] = times;
    Hub h(model);
    ModelDownloads downloads(h.options);
    const auto state = downloaded(downloads);
    EXPECT_EQ(h.hub.asked(kTiny, "model.safetensors").size(), 2U);
    if (times == 1) {
      EXPECT_EQ(state.state, "ready");
      EXPECT_EQ(read_all(h.own() / "model.safetensors"), model.files["model.safetensors"]);
    } else {
      EXPECT_EQ(state.state, "absent");
      EXPECT_EQ(state.message, "The downloaded model.safetensors of openai/whisper-tiny is damaged; try again later.");
      // The bad partial file must go, or a later download could resume from damaged bytes.
      EXPECT_FALSE(fs::exists(h.staging() / "model.safetensors.part"));
      EXPECT_FALSE(fs::exists(h.own()));
    }
  }
}

TEST(ModelDownloads, EachFailureIsOneSentence) {
  const std::string not_offered = "The Hugging Face hub does not offer openai/whisper-tiny.";
  const std::string no_connection =
      "The model could not be downloaded: there is no connection to the Hugging Face hub.";
  const talvira::testing::RefusedPort nothing_listens;
  const std::string closed_port = nothing_listens.http_url();
  auto without_weights = small_model();
  // Here the hub answers normally, but its list lacks a file the engine needs; that counts as a
  // model not offered, like a 404.
  without_weights.files.erase("model.safetensors");
  struct Case {
    const char* what;
    unsigned status;
    std::optional<StandInHub::Model> model;
    std::string endpoint;
    std::string says;
  } cases[] = {
      {"404", 404, std::nullopt, "", not_offered},
      {"401", 401, std::nullopt, "", not_offered},
      {"403", 403, std::nullopt, "", not_offered},
      {"no weights", 0, without_weights, "", not_offered},
      {"500", 500, std::nullopt, "",
       "The Hugging Face hub answered openai/whisper-tiny with HTTP status 500; try again later."},
      {"nothing listens", 0, std::nullopt, closed_port, no_connection},
      {"plain http elsewhere", 0, std::nullopt, "http://192.0.2.1",
       "The hub address http://192.0.2.1 must start with https://."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = c.model.value_or(small_model());
    model.status = c.status;
    Hub h(model);
    // Must come before ModelDownloads is constructed, which takes these options.
    if (!c.endpoint.empty()) h.options.endpoint = c.endpoint;
    ModelDownloads downloads(h.options);
    // downloaded() also expects download() to accept the request, so even an unusable hub address
    // is reported through the state and its message, not as a refusal.
    const auto state = downloaded(downloads);
    EXPECT_EQ(state.state, "absent");
    EXPECT_EQ(state.message, c.says);
    EXPECT_FALSE(fs::exists(h.own()));
  }
}

TEST(ModelDownloads, ACancelledDownloadLeavesNothing) {
  auto model = small_model();
  // Keeps the download running long enough to be cancelled in the middle.
  model.trickle = 1024;
  Hub h(model);
  ModelDownloads downloads(h.options);
  ASSERT_EQ(downloads.download(kTiny)->state, "downloading");
  wait_for_bytes(downloads);
  EXPECT_GT(downloads.state(kTiny)->total_bytes, 0U);
  // The checks follow without any wait, so cancel() may return only once the state is "absent" and
  // the partial files are gone. Stopping the service is different: it keeps them for the next
  // download to resume.
  downloads.cancel(kTiny);
  const auto state = downloads.state(kTiny);
  EXPECT_EQ(state->state, "absent");
  EXPECT_EQ(state->message, "");
  EXPECT_FALSE(fs::exists(h.staging()));
  EXPECT_FALSE(fs::exists(h.own()));
}

TEST(ModelDownloads, ADiskTooSmallIsRefusedBeforeAnythingIsFetched) {
  Hub h;
  // Replaces the real disk query with a fixed 150'000 bytes, half of what the weights alone take.
  h.options.free_space = [](const fs::path&) -> std::expected<std::uint64_t, std::string> { return 150'000; };
  ModelDownloads downloads(h.options);
  const auto state = downloaded(downloads);
  EXPECT_EQ(state.state, "absent");
  // The sentence counts in whole megabytes: the need, well below one, is told as 1 MB, while the
  // 150'000 free bytes read as 0 MB.
  EXPECT_EQ(state.message,
            "The model needs 1 MB and the disk holding " + h.options.folder.string() + " has 0 MB free.");
  EXPECT_EQ(h.hub.served(kTiny, "model.safetensors"), 0U);
  // The real figure is this user's share of the disk.
  EXPECT_GT(local_service::free_space_of(h.folder.path).value_or(0), 0U);
  // A folder that does not exist gives an error, not a figure of 0 that would look like a full
  // disk.
  EXPECT_FALSE(local_service::free_space_of(h.folder.path / "missing").has_value());
}

TEST(ModelDownloads, TwoAsksShareOneDownloadAndAnotherModelWaits) {
  auto model = small_model();
  // Slows only whisper-tiny, so it is still downloading when the other requests arrive;
  // whisper-base is served at full speed.
  model.trickle = 1024;
  Hub h(model);
  h.hub.add("openai/whisper-base", small_model());
  ModelDownloads downloads(h.options);
  ASSERT_TRUE(downloads.download(kTiny).has_value());
  EXPECT_EQ(downloads.download(kTiny)->state, "downloading");
  EXPECT_EQ(downloads.download("openai/whisper-base").error(), ModelDownloads::Refusal::Busy);
  // An id that is not offered is refused as Unknown even while another download runs, so it is not
  // told to wait for its turn.
  EXPECT_EQ(downloads.download("someone/else").error(), ModelDownloads::Refusal::Unknown);
  wait_for_bytes(downloads);
  // Counted after the first bytes have come, when the file list must already have been read; a
  // second download started by the second ask would have asked for it again.
  EXPECT_EQ(h.hub.asked(kTiny, "tree").size(), 1U);
  downloads.cancel(kTiny);
  // The other model is accepted straight after cancel(), with no wait between.
  EXPECT_EQ(downloaded(downloads, "openai/whisper-base").state, "ready");
}

TEST(ModelDownloads, RemovalTakesTheFolderAndADamagedFolderIsReplaced) {
  Hub h;
  ModelDownloads downloads(h.options);
  ASSERT_EQ(downloaded(downloads).state, "ready");
  ASSERT_TRUE(downloads.remove(kTiny).has_value());
  EXPECT_EQ(downloads.state(kTiny)->state, "absent");
  EXPECT_FALSE(fs::exists(h.own()));
  // Removing an absent model succeeds, so a repeated removal is not an error.
  EXPECT_TRUE(downloads.remove(kTiny).has_value());  // nothing left to remove
  // A folder that lost a file is damaged, and a download puts a whole one in its place.
  ASSERT_EQ(downloaded(downloads).state, "ready");
  // One missing file is enough to turn "ready" into "damaged", and unlike a ready model a damaged
  // one is fetched again.
  fs::remove(h.own() / "vocab.json");
  EXPECT_EQ(downloads.state(kTiny)->state, "damaged");
  EXPECT_EQ(downloaded(downloads).state, "ready");
  EXPECT_EQ(read_all(h.own() / "vocab.json"), small_model().files["vocab.json"]);
  // Counts what is left in .downloads: neither the unfinished copy nor the replaced folder may
  // stay there.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.options.folder / ".downloads"), fs::directory_iterator()), 0);
}

// The routes of the in-process service, with the hub and the models folder from the
// environment as the program takes them.
constexpr const char* kToken = "good-token";

TEST(ModelRoutes, ListDownloadCancelAndRemove) {
  auto model = small_model();
  model.trickle = 1024;
  StandInHub hub;
  hub.add(kTiny, model);
  hub.add("openai/whisper-base", small_model());
  TemporaryFolder data;
  // Both variables are set before the service's objects are built. Declared earlier, they are also
  // restored only after those objects are destroyed.
  Environment endpoint("HF_ENDPOINT", hub.endpoint());
  Environment xdg("XDG_DATA_HOME", data.path.string());
  local_service::ScriptedEngine engine;
  local_service::LocalService service;
  local_service::DictationScript script;
  local_service::Dictations dictations(service, script, engine, local_service::bearer_token(kToken));
  const auto port = service.start();
  // Sends one request to the running service, with the right token unless a test passes another.
  const auto ask = [&](http::verb verb, const std::string& target, const std::string& token = kToken) {
    return https_request(port, verb, target, token);
  };

  auto listed = ask(http::verb::get, "/desktop/models");
  ASSERT_EQ(listed.status, 200U) << listed.body;
  const json list = json::parse(listed.body);
  EXPECT_EQ(list.at("folder"), (data.path / "talvira-local-service" / "models").string());
  std::vector<std::string> ids;
  for (const auto& m : list.at("models")) ids.push_back(m.at("id"));
  // The order matters below, where models are picked by position: 0 is whisper-tiny, 1 its English
  // variant and 2 whisper-base.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"openai/whisper-tiny", "openai/whisper-tiny.en", "openai/whisper-base",
                                      "openai/whisper-base.en", "openai/whisper-small", "openai/whisper-small.en"}));
  EXPECT_EQ(list.at("models").at(1).at("name"), "Tiny (English)");
  EXPECT_EQ(list.at("models").at(1).at("languages"), "en");
  EXPECT_EQ(list.at("models").at(0).at("state"), "absent");
  EXPECT_EQ(list.at("models").at(0).at("size_bytes"), 151'000'000);

  EXPECT_EQ(ask(http::verb::get, "/desktop/models", "wrong").status, 401U);
  EXPECT_EQ(ask(http::verb::post, "/desktop/models/openai/whisper-tiny/download", "wrong").status, 401U);
  // An id not in the list, a path with dots, a path without an action and an action that does not
  // exist all give 404, even with a valid token.
  for (const char* unknown : {"/desktop/models/someone/else/download", "/desktop/models/openai/../download",
                              "/desktop/models/openai/whisper-tiny", "/desktop/models/openai/whisper-tiny/remove"}) {
    EXPECT_EQ(ask(http::verb::post, unknown).status, 404U) << unknown;
  }
  const auto started = ask(http::verb::post, "/desktop/models/openai/whisper-tiny/download");
  // 202, not 200: the answer comes while the download is still running, and the client follows it
  // through the list.
  ASSERT_EQ(started.status, 202U) << started.body;
  EXPECT_EQ(json::parse(started.body).at("state"), "downloading");
  EXPECT_EQ(ask(http::verb::post, "/desktop/models/openai/whisper-tiny/download").status, 202U);  // joined
  // whisper-tiny still trickles, so a different model gets 409 where the same model was answered
  // with 202.
  const auto busy = ask(http::verb::post, "/desktop/models/openai/whisper-base/download");
  EXPECT_EQ(busy.status, 409U);
  EXPECT_EQ(json::parse(busy.body),
            (json{{"error", "busy"},
                  {"error_description", "Another model is downloading. Wait for it or cancel it first."}}));
  EXPECT_EQ(ask(http::verb::delete_, "/desktop/models/openai/whisper-tiny/download").status, 204U);
  // Asked directly after the 204, so the cancellation has to be complete when its answer is sent.
  EXPECT_EQ(json::parse(ask(http::verb::get, "/desktop/models").body).at("models").at(0).at("state"), "absent");

  ASSERT_EQ(ask(http::verb::post, "/desktop/models/openai/whisper-base/download").status, 202U);
  json base = json::object();
  // base starts as an empty object, whose state reads as "", so the loop asks at least once. It
  // polls the list over HTTP as a client would.
  for (auto deadline = std::chrono::steady_clock::now() + kDeadline; base.value("state", "") != "ready";) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << base.dump();
    std::this_thread::sleep_for(20ms);
    base = json::parse(ask(http::verb::get, "/desktop/models").body).at("models").at(2);
  }
  EXPECT_EQ(ask(http::verb::delete_, "/desktop/models/openai/whisper-base").status, 204U);
  EXPECT_EQ(json::parse(ask(http::verb::get, "/desktop/models").body).at("models").at(2).at("state"), "absent");
  // dictations is declared after service and therefore destroyed before it; the explicit stop
  // comes before either goes.
  service.stop();
}

TEST(SessionRequest, IdleMinutesOfTheWhisperEngine) {
  // Reads a request with the given idle time and returns the minutes taken from it, or nothing
  // when the request is refused.
  const auto idle_of = [](const json& idle) -> std::optional<long> {
    json engine{{"kind", "whisper"}, {"model", kTiny}};
    // A discarded value means that the key is left out. JSON null cannot serve for that, as a key
    // that is present with null is a case of its own.
    if (!idle.is_discarded()) engine["idle_minutes"] = idle;
    auto asked = local_service::read_session_request(nlohmann::ordered_json{{"engine", engine}});
    if (!asked) return std::nullopt;
    return asked->whisper_idle.count();
  };
  EXPECT_EQ(idle_of(json(json::value_t::discarded)), 10);
  EXPECT_EQ(idle_of(nullptr), 10);
  EXPECT_EQ(idle_of(0), 0);
  EXPECT_EQ(idle_of(60), 60);
  // Just outside the range of 0 to 60 on either side, then a string, a fraction and an array:
  // wrong values are refused, not clamped, rounded or replaced by the default of 10.
  for (const json& refused : {json(61), json(-1), json("5"), json(2.5), json::array()}) {
    EXPECT_EQ(idle_of(refused), std::nullopt) << refused.dump();
  }
}

// whisper-tiny's folder, as the engine's tests find it.
fs::path tiny_folder() {
  // getenv gives a null pointer for an unset variable, from which no path may be built; the empty
  // path stands for it.
  const char* folder = std::getenv("TALVIRA_WHISPER_TINY");
  return folder == nullptr ? fs::path() : fs::path(folder);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define REQUIRE_TINY() \
  if (tiny_folder().empty()) GTEST_SKIP() << "TALVIRA_WHISPER_TINY names no whisper-tiny folder"

std::string transcript_of(local_service::Engine& engine, const std::string& pcm) {
  auto transcription = engine.begin(local_service::TranscriptionRequest("en", {}));
  // 3200 bytes are 1600 samples of two bytes, a tenth of a second at 16 kHz. substr shortens the
  // last piece when less is left.
  for (std::size_t at = 0; at < pcm.size(); at += 3200) transcription->feed(std::string_view(pcm).substr(at, 3200));
  auto outcome = transcription->finish();
  // A failure comes back as text, so it appears in the caller's output in place of the words.
  return outcome ? *outcome : "failed: " + outcome.error().message;
}

TEST(WhisperModels, AModelIdleForItsTimeIsDroppedAndOneInUseIsKept) {
  REQUIRE_TINY();
  using Clock = local_service::WhisperModels::Clock;
  // Times are passed in as start plus an offset, so hours of idling are tested without waiting.
  const auto start = Clock::now();
  local_service::WhisperModels models;
  auto engine = models.choose(tiny_folder().string(), 2min, start);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(models.drop_idle(start + 1min), 0U);
  EXPECT_EQ(models.drop_idle(start + 5min), 0U);  // a dictation still holds it: in use
  engine->reset();
  EXPECT_EQ(models.drop_idle(start + 6min), 0U);  // used until 5 minutes in
  // The last use was at 5 minutes, so at 6 the model has been idle for one minute and at 7 for
  // two. Reaching the limit exactly is enough to drop it.
  EXPECT_EQ(models.drop_idle(start + 7min), 1U);
  EXPECT_EQ(models.loaded(), 0U);
  // 0 keeps it loaded; a new choice sets its time again.
  ASSERT_TRUE(models.choose(tiny_folder().string(), 0min, start).has_value());
  EXPECT_EQ(models.drop_idle(start + 24h), 0U);
  // The returned engine is a temporary that is gone at the end of this statement, so nothing holds
  // the model and only its idle time decides. The limit changes from 0 to one minute, counted from
  // start + 24h.
  ASSERT_TRUE(models.choose(tiny_folder().string(), 1min, start + 24h).has_value());
  EXPECT_EQ(models.drop_idle(start + 24h + 1min), 1U);
}

TEST(WhisperModels, ARemovedModelFinishesItsDictationAndIsNotFoundAfterwards) {
  REQUIRE_TINY();
  const auto recordings = librivox_recordings();
  if (recordings.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  TemporaryFolder data;
  Environment xdg("XDG_DATA_HOME", data.path.string());
  // Has to follow the change of XDG_DATA_HOME, so that the model's folder lies inside the
  // temporary one.
  const fs::path own = local_service::whisper::own_model_folder(kTiny);
  fs::create_directories(own);
  // Links make the model look downloaded without copying it. The cleanup with remove_all deletes
  // the links, not the files they point to.
  for (const auto& entry : fs::directory_iterator(tiny_folder()))
    fs::create_symlink(entry.path(), own / entry.path().filename());
  local_service::ModelDownloadOptions options;
  options.folder = local_service::whisper::models_folder();
  ModelDownloads downloads(options);
  local_service::WhisperModels models;
  auto engine = models.choose(kTiny);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  // The dictation begins before the removal and finishes after it, so its model has to outlive
  // both the files and the entry in models.
  auto transcription = (*engine)->begin(local_service::TranscriptionRequest("en", {}));
  transcription->feed(recordings[0].pcm);
  ASSERT_TRUE(downloads.remove(kTiny).has_value());
  // Removal takes two steps: remove() deletes the folder, and forget() lets go of the model
  // already loaded from it. forget() takes the folder, not the id.
  models.forget(own);
  EXPECT_EQ(models.loaded(), 0U);
  auto words = transcription->finish();  // the dictation under way keeps its model
  ASSERT_TRUE(words.has_value()) << words.error().message;
  EXPECT_FALSE(words->empty());
  // The same id as before, but with neither a loaded model nor a folder, so the choice fails with
  // an error for the user.
  auto later = models.choose(kTiny);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code, "engine_model");
  EXPECT_EQ(later.error().message, "The Whisper model openai/whisper-tiny is not on this computer yet.");
}

// One download of whisper-tiny from the hub by name (HF_ENDPOINT or huggingface.co), then a
// dictation with it; the figures go to the test's output.
TEST(HubDownload, WhisperTinyByNameThenADictation) {
  const char* enabled = std::getenv("TALVIRA_HUB_TESTS");
  if (enabled == nullptr || std::string(enabled) != "1")
    GTEST_SKIP() << "TALVIRA_HUB_TESTS is not 1: no download from the hub";
  // Checked before the download, so a missing package skips the test without any transfer.
  const auto recordings = librivox_recordings();
  if (recordings.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  TemporaryFolder data;
  Environment xdg("XDG_DATA_HOME", data.path.string());
  // The options come from the environment, so this has to follow the change of XDG_DATA_HOME;
  // otherwise the model would land in the user's real folder.
  ModelDownloads downloads(local_service::model_download_options());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(downloads.download(kTiny).has_value());
  // Longer than kDeadline, because this transfer depends on a real network.
  ASSERT_TRUE(downloads.wait_until_idle(10min));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto state = downloads.state(kTiny);
  ASSERT_EQ(state->state, "ready") << state->message;
  std::printf("whisper-tiny: %.1f MB in %.1f s, %.1f MB/s\n", static_cast<double>(state->total_bytes) / 1e6, seconds,
              static_cast<double>(state->total_bytes) / 1e6 / seconds);
  local_service::WhisperModels models;
  auto engine = models.choose(kTiny);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  const auto& recording = recordings[0];
  const auto heard = words_of(transcript_of(**engine, recording.pcm));
  std::size_t found = 0;
  // Counts the reference words that occur anywhere in the transcript, whatever their order. A word
  // that is twice in the reference counts twice even if it was heard once.
  for (const auto& word : recording.reference) found += std::count(heard.begin(), heard.end(), word) > 0 ? 1 : 0;
  // At least 70 percent of the words, in whole numbers: of 20 words, 14 pass (140 against 140) and
  // 13 fail (130).
  EXPECT_GE(found * 10, recording.reference.size() * 7) << ::testing::PrintToString(heard);
}

}  // namespace
}  // namespace talvira::testing
