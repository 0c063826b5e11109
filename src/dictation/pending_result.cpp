/*
 * Remembers which dictation still has a result outstanding, and lets the user fetch or discard it.
 * Setting the id updates the app state first and then the file, which is read back with strict
 * checks. Recovery occupies the active-dictation slot, polls the service for the result, and then
 * publishes and records the text without typing it. Discarding asks the service to delete the
 * dictation before the id is forgotten here.
 */
#include "dictation/pending_result.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "dictation/dictation_services.h"
#include "dictation/recording_session.h"
#include "history/history.h"
#include "spine/preferences_file.h"
#include "spine/presentation.h"

namespace talvira {
namespace {

constexpr const char* kFileName = "pending-result.json";

// Writes through a temporary file and a rename, so a crash never leaves half a file.
void write_pending_file(const std::filesystem::path& folder, const std::string& id) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  auto temporary = folder / "pending-result.tmp";
  {
    // The inner scope closes the stream before the rename, so the file is complete when it takes
    // its final name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << dump_compact(json{{"id", id}});
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return;
    }
  }
  std::filesystem::rename(temporary, folder / kFileName, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

}  // namespace

std::optional<std::string> read_pending_result_id(const std::filesystem::path& folder) {
  std::ifstream in(folder / kFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto value = parse_json_strict(text.str());
  // Damaged JSON, another shape or a missing id count as no pending result, just like a missing
  // file.
  if (!value || !value->is_object() || !value->contains("id") || !(*value)["id"].is_string()) return std::nullopt;
  std::string id = (*value)["id"].get<std::string>();
  bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!hex) return std::nullopt;
  return id;
}

void set_pending_result(App& app, std::optional<std::string> id) {
  app.state().pending_result_id.set(id);
  // Without a config folder the id lives in memory only and is gone after a restart.
  auto folder = config_folder(app.config());
  if (!folder) return;
  if (id) {
    write_pending_file(*folder, *id);
  } else {
    std::error_code ec;
    std::filesystem::remove(*folder / kFileName, ec);
  }
}

Task<Result<json>> recover_result(App& app) {
  AppState& s = app.state();
  auto pending = s.pending_result_id.get();
  if (!pending) co_return fail("There is no pending recording to recover.");

  // The replacements in force when the recovery began, as a dictation keeps those it
  // started with.
  const Settings settings = s.settings.get();
  auto recovery = std::make_shared<ActiveDictation>();
  recovery->request_id = *pending;
  recovery->started_at = std::chrono::steady_clock::now();
  recovery->stop = true;
  recovery->submitted = true;
  {
    // The check and the store share one lock, so two recoveries, or a recovery and a running
    // dictation, cannot both take the slot.
    auto session_lock = s.active_dictation.lock();
    if (s.active_dictation.unsafe_value()) co_return fail("Finish your current dictation first.");
    s.active_dictation.unsafe_value() = recovery;
  }

  publish_dictation_state(app, json{{"phase", "transcribing"}, {"id", *pending}});
  auto polled = co_await poll_dictation_result(app, *pending,
                                               std::chrono::steady_clock::now() + std::chrono::seconds(95), recovery);
  // Empties the slot only while it still holds this recovery; a handle put there by someone else
  // stays.
  s.active_dictation.with([&](ActiveDictationHandle& current) {
    if (current == recovery) current.reset();
  });

  // The pending id is kept here, so a recovery that ran out of time or lost its connection can be
  // tried again.
  if (!polled) {
    publish_dictation_state(app, json{{"phase", "error"}, {"message", polled.error()}});
    co_return fail(polled.error());
  }
  const json& result = *polled;
  const bool complete = result.is_object() && result.contains("state") && result["state"] == "complete";
  const bool has_text = result.is_object() && result.contains("text") && result["text"].is_string();
  // From here the service has given a final answer, so the id is dropped on each path. A cancel
  // that arrived during the last request also ends here, and its text is not shown.
  if (recovery->cancelled.load() || !complete || !has_text) {
    set_pending_result(app, std::nullopt);
    const std::string message = "This dictation did not complete, or the recovery period has expired.";
    publish_dictation_state(app, json{{"phase", "error"}, {"message", message}});
    co_return fail(message);
  }
  auto words = transcript_words(result["text"].get<std::string>(), settings);
  if (!words) {
    set_pending_result(app, std::nullopt);
    publish_dictation_state(app, json{{"phase", "error"}, {"message", words.error()}});
    co_return fail(words.error());
  }
  const std::string output = settings.output;
  json billed = result.contains("billed_seconds") ? result["billed_seconds"] : json(nullptr);
  publish_dictation_state(app, json{{"phase", "success"},
                                    {"id", *pending},
                                    {"text", *words},
                                    {"delivery", json{{"inserted", false},
                                                      {"copied", false},
                                                      {"message", output == "manual" ? "manual_copy" : "recovered"}}},
                                    {"billed_seconds", billed}});
  set_pending_result(app, std::nullopt);
  // Shown in the app, not typed; how long the user spoke is known only as billed.
  const double billed_ms = billed.is_number() ? billed.get<double>() * 1000 : 0;
  // 12.5 billed seconds become 12,500 ms and 1,200 seconds are cut to 900,000; a missing or
  // negative value gives 0. The cap comes before the cast, so a huge number cannot overflow it.
  const std::int64_t spoken_ms = billed_ms > 0 ? static_cast<std::int64_t>(std::min(billed_ms, 900000.0)) : 0;
  record_dictation(app, FinishedDictation{*words, spoken_ms, settings.service, "shown"});
  co_return json(nullptr);
}

Task<Result<json>> discard_result(App& app) {
  if (auto pending = app.state().pending_result_id.get()) {
    DictationServices services = dictation_services(app);
    auto token = co_await services.access_token(app);
    // Each failure up to the status check returns with the pending id untouched, so the discard
    // can be repeated.
    if (!token) co_return fail(token.error());
    std::string method = "DELETE";
    std::string path = "/desktop/dictations/" + dictation_path_segment(*pending);
    HttpResponse answer =
        co_await services.service_request(app, std::move(method), std::move(path), *token, std::nullopt);
    if (!answer.sent()) co_return fail("Reconnect to cancel the pending dictation.");
    // A 404 means the service no longer has the dictation, which is as good as a successful
    // delete.
    if (answer.status != 404 && (answer.status < 200 || answer.status > 299)) {
      co_return fail("Could not cancel the pending dictation.");
    }
  }
  set_pending_result(app, std::nullopt);
  publish_dictation_state(app, json{{"phase", "idle"}});
  co_return json(nullptr);
}

}  // namespace talvira
