#include "dictation/controller.h"

#include <cmath>

#include "auth/quota.h"
#include "core/uuid.h"
#include "dictation/pending_result.h"
#include "dictation/recording_session.h"
#include "dictation/tidy.h"
#include "history/history.h"
#include "output/delivery.h"
#include "permissions/permissions.h"
#include "spine/presentation.h"
#include "telemetry/telemetry.h"

namespace talvira {
namespace {

constexpr const char* kCancelledAfterSubmission = "Dictation cancelled. Completed audio may already have used time.";
constexpr const char* kDictationFailedUnexpectedly = "This dictation could not finish. Please try again.";

// Measures up to the moment of the call, so a later call for the same dictation gives a larger
// number.
std::int64_t duration_ms(const ActiveDictation& active) {
  return capped_duration_ms(std::chrono::steady_clock::now() - active.started_at);
}

json delivered_event(const ActiveDictation& active, const json& delivery) {
  std::string status = "ready_to_copy";
  if (delivery.value("inserted", false) == true) status = "inserted";
  else if (delivery.value("copied", false) == true) status = "copied";
  std::string message = delivery.contains("message") && delivery["message"].is_string()
                            ? delivery["message"].get<std::string>()
                            : std::string();
  std::string code = "none";
  for (const char* known : {"focus_changed", "insertion_failed", "clipboard_failed", "clipboard_required",
                            "permission_required", "late_result"}) {
    if (message == known) code = known;
  }
  return json{
      {"request_id", active.request_id}, {"status", status}, {"code", code}, {"duration_ms", duration_ms(active)}};
}

// How long the user spoke: start to stop when the recording has stopped.
std::int64_t recorded_ms(const ActiveDictation& active) {
  // Started at 10 s, stopped at 14.5 s and delivered at 17 s gives 4,500 here, while duration_ms
  // would give 7,000.
  if (auto stopped = active.stopped_time()) return capped_duration_ms(*stopped - active.started_at);
  return duration_ms(active);
}

// A missing or non-string entry becomes "unknown", which dictation_outcome lets through; only an
// explicit refusal ends the dictation there.
std::string microphone_permission(const json& permissions) {
  if (permissions.is_object()) {
    auto it = permissions.find("microphone");
    if (it != permissions.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

// Releases the running-dictation slot when the dictation task ends, however it ends
// (finished, failed, or destroyed unfinished at quit), so a later start is never answered
// by a dictation that no longer runs.
struct ActiveSlotRelease {
  App& app;
  ActiveDictationHandle active;
  ~ActiveSlotRelease() {
    // Ends a capture thread that may still be recording when the task is destroyed before its end.
    active->stop.exchange(true);
    // At quit the task can be destroyed when the state is no longer there, so this is checked
    // before the slot is touched.
    if (!app.has_state()) return;
    app.state().active_dictation.with([&](ActiveDictationHandle& current) {
      // The slot may already hold a newer dictation, because run_dictation empties it before its
      // last await. Comparing the handles keeps that one in place.
      if (current == active) current.reset();
    });
  }
};

// Everything of one dictation up to delivery: the failure sentence, or nothing when the
// dictation ended well (success published) or quietly (idle published).
// `resume_media` receives the action that resumes the players paused for the recording.
Task<std::optional<std::string>> dictation_outcome(App& app, const ActiveDictationHandle& active,
                                                   std::shared_ptr<const FocusTarget> focus, std::string& token,
                                                   std::function<void()>& resume_media) {
  DictationServices services = dictation_services(app);
  auto got_token = co_await services.access_token(app);
  if (!got_token) co_return got_token.error();
  token = *got_token;
  std::string microphone = microphone_permission(build_permissions(app));
  if (microphone == "denied" || microphone == "restricted" || microphone == "unavailable") {
    co_return "Microphone setup is not complete. Open Talvira and allow or test your microphone first.";
  }

  Settings settings = app.state().settings.get();
  if (settings.pause_media && services.pause_media) resume_media = services.pause_media(app);
  SessionOutcome outcome = co_await run_recording_session(app, token, active, settings);
  if (auto* lost = std::get_if<SessionFailure>(&outcome)) co_return lost->message;
  auto* transcript = std::get_if<Transcript>(&outcome);
  if (!transcript) co_return std::nullopt;
  if (active->cancelled.load()) co_return kCancelledAfterSubmission;

  const std::string output = settings.output;
  // The words as transcribed (replacements applied), and what is delivered, shown and kept.
  const std::string heard = transcript->text;
  std::string text = heard;
  std::optional<TidyProblem> tidy_problem;
  if (settings.tidy) {
    TidyOutcome tidied = co_await tidy_words(app, heard, settings);
    text = std::move(tidied.text);
    tidy_problem = tidied.problem;
    if (active->cancelled.load()) co_return kCancelledAfterSubmission;
  }
  // Named before the wait: a temporary lambda inside co_await is mishandled by g++ 12.
  FocusTarget target = *focus;
  target.recording_stopped_at = active->stopped_time();
  auto deliver_job = [&app, deliver = services.deliver_text, text, output, target] {
    return deliver(app, text, output, target);
  };
  json delivery = co_await app.runtime().run_blocking(std::move(deliver_job));
  report_event(app, "dictation_delivered", delivered_event(*active, delivery));
  json billed = transcript->result.is_object() && transcript->result.contains("billed_seconds")
                    ? transcript->result["billed_seconds"]
                    : json(nullptr);
  json success{{"phase", "success"},
               {"text", text},
               {"delivery", delivery},
               {"billed_seconds", billed},
               {"id", transcript->dictation_id}};
  // The overlay says in one line why the words are as transcribed.
  if (tidy_problem) success["tidy_problem"] = tidy_problem_code(*tidy_problem);
  publish_dictation_state(app, success);
  record_dictation(app, FinishedDictation{text, recorded_ms(*active), settings.service, history_outcome(delivery),
                                          text != heard ? heard : std::string()});
  co_return std::nullopt;
}

// The dictation task: one per accepted start. Publishes every phase of the dictation and
// leaves it in "success", "idle" or "error", never in a running phase. An exception from
// any step ends the dictation with the general failure sentence and the same clean-up as
// any other failure.
Task<void> run_dictation(App& app, ActiveDictationHandle active, std::shared_ptr<const FocusTarget> focus) {
  ActiveSlotRelease release{app, active};
  std::string token;
  std::function<void()> resume_media;
  std::optional<std::string> failure;
  try {
    failure = co_await dictation_outcome(app, active, std::move(focus), token, resume_media);
  } catch (...) {
    failure = std::string(kDictationFailedUnexpectedly);
  }
  // Delivered, failed or cancelled: the players paused for it play on.
  if (resume_media) resume_media();

  if (failure) {
    try {
      if (!active->submitted.load()) {
        if (auto pending = app.state().pending_result_id.get()) {
          co_await cancel_remote_dictation(app, *pending, token);
        }
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): the failure below is reported either way
    }
    report_event(app, "dictation_client_failed",
                 json{{"request_id", active->request_id}, {"status", "failed"}, {"code", failure_code(*failure)}});
    if (!active->submitted.load()) set_pending_result(app, std::nullopt);
    publish_dictation_state(app, json{{"phase", "error"}, {"message", *failure}});
  }

  app.state().active_dictation.with([&](ActiveDictationHandle& current) {
    if (current == active) current.reset();
  });
  try {
    (void)co_await fetch_quota(app);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the quota is fetched again later
  }
}

}  // namespace

std::int64_t capped_duration_ms(std::chrono::steady_clock::duration elapsed) {
  constexpr std::int64_t kCap = 900000;
  if (elapsed.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > kCap ? kCap : ms;
}

// The first matching word decides, so the order of the tests matters: a sentence with both
// "cancel" and "connection" gives "cancelled". The words are matched against user-facing
// sentences, so a reworded sentence can fall through to "dictation_failed". Only ASCII letters are
// lowered, whatever the locale.
std::string failure_code(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("cancel")) return "cancelled";
  if (has("microphone") || has("input device")) return "microphone_unavailable";
  if (has("allowance") || has("quota")) return "quota_exceeded";
  if (has("connection") || has("reach talvira")) return "network_error";
  return "dictation_failed";
}

Status start_dictation(App& app) {
  AppState& s = app.state();
  ActiveDictationHandle active;
  {
    // The checks and the claim share one lock, so two starts at the same moment cannot both find
    // the slot empty. unsafe_value is used because the lock is already held.
    auto session_lock = s.active_dictation.lock();
    if (s.microphone_test_running.load()) return fail("Finish microphone setup before starting a dictation.");
    // A start during a running dictation counts as success and changes nothing.
    if (s.active_dictation.unsafe_value()) return {};
    if (is_waiting_for_manual_copy(s.dictation.get())) {
      return fail("Copy or close the current result before starting another dictation.");
    }
    if (s.pending_result_id.get()) {
      return fail("Recover or discard the pending result before starting another recording.");
    }
    active = std::make_shared<ActiveDictation>();
    active->request_id = uuid_v4();
    active->started_at = std::chrono::steady_clock::now();
    // From here request_stop can reach the record, even before the task has been spawned.
    s.active_dictation.unsafe_value() = active;
  }
  // Runs after the lock is released, so stop and cancel requests are not held up by the focus
  // lookup.
  const std::string output = s.settings.get().output;
  auto focus = std::make_shared<const FocusTarget>(dictation_services(app).capture_focus_target(app, output));
  publish_dictation_state(app, json{{"phase", "connecting"}, {"request_id", active->request_id}});
  app.spawn(run_dictation(app, active, focus));
  return {};
}

// Leaves the slot filled; the task empties it once it has wound down. A cancel raises stop as
// well, so the capture thread ends in both cases.
void request_stop(App& app, bool cancel) {
  app.state().active_dictation.with([cancel](ActiveDictationHandle& active) {
    if (!active) return;
    active->stop.exchange(true);
    if (cancel) active->cancelled.exchange(true);
  });
}

void stop_dictation(App& app) { request_stop(app, false); }

void cancel_dictation(App& app) { request_stop(app, true); }

Status clear_result(App& app) {
  AppState& s = app.state();
  // Held through the idle publish, so a new start cannot claim the slot and have its "connecting"
  // phase overwritten by this "idle".
  auto session_lock = s.active_dictation.lock();
  if (s.active_dictation.unsafe_value()) return fail("Finish or cancel your dictation before clearing the result.");
  s.last_result.set(std::nullopt);
  publish_dictation_state(app, json{{"phase", "idle"}});
  return {};
}

bool is_dictation_active(App& app) { return app.state().active_dictation.get() != nullptr; }

// last_level_ begins at the start of the capture, so levels from the first 65 ms are dropped.
CaptureEventHandlers::CaptureEventHandlers(App& app, ActiveDictationHandle active,
                                           std::chrono::steady_clock::time_point capture_started,
                                           std::uint64_t max_seconds)
    : app_(app), active_(std::move(active)), last_level_(capture_started), max_seconds_(max_seconds) {}

void CaptureEventHandlers::on_ready() {
  app_.state().microphone_status.set("granted");
  publish_permissions(app_);
  report_event(app_, "dictation_capture_ready",
               json{{"request_id", active_->request_id}, {"duration_ms", duration_ms(*active_)}});
  // Settings do not change while a dictation runs, so this is the language it runs with.
  const std::string language = app_.state().settings.get().language;
  publish_dictation_state(app_, json{{"phase", "recording"},
                                     {"max_seconds", max_seconds_},
                                     {"request_id", active_->request_id},
                                     {"language", language}});
}

void CaptureEventHandlers::on_level(float level) {
  auto now = std::chrono::steady_clock::now();
  // Limits the event to about 15 a second. With levels at 30, 66, 100 and 140 ms after the start,
  // those at 66 and 140 are emitted and the others are lost, not queued.
  if (now - last_level_ <= std::chrono::milliseconds(65)) return;
  last_level_ = now;
  // JSON has no form for NaN or infinity, so such a level is sent as null.
  app_.emit("audio-level", std::isfinite(level) ? json(level) : json(nullptr));
}

void CaptureEventHandlers::on_stopped() {
  // Marked even for a cancelled dictation, which only skips the "uploading" phase.
  active_->mark_stopped();
  if (!active_->cancelled.load()) publish_dictation_state(app_, json{{"phase", "uploading"}});
}

}  // namespace talvira
