/*
 * Assembles the permission object from the microphone status, the insertion state and the
 * running-test flag, and publishes it to the pages. Both request commands refuse while a dictation
 * is active, report the request, wait for their slow step without holding the dictation lock, and
 * publish the result. The flag microphone_test_running serves both as the guard against a second
 * test and as the object's "requesting" value.
 */
#include "permissions/permissions.h"

#include "output/delivery.h"
#include "output/wayland_typing.h"
#include "permissions/microphone_test.h"
#include "telemetry/telemetry.h"

namespace talvira {
namespace {

// Call it only while holding active_dictation.lock(), as both request commands do; the answer
// holds only until that lock is released.
bool dictation_running(AppState& s) { return s.active_dictation.unsafe_value() != nullptr; }

}  // namespace

json build_permissions(App& app) {
  AppState& s = app.state();
  return json{{"microphone", s.microphone_status.get()},
              {"insertion", is_wayland_session() ? wayland_insertion_state(app) : "available"},
              {"clipboard", "no_accessibility_permission"},
              {"requesting", s.microphone_test_running.load()}};
}

json publish_permission_state(App& app) {
  json permissions = build_permissions(app);
  // Storing the new object and taking the old one is one step, so each publish compares with the
  // one before it. If the microphone goes from "unavailable" to "granted" and insertion stays the
  // same, only the microphone is reported; a first publish reports both.
  std::optional<json> previous = app.state().last_permission_state.exchange(permissions);
  for (const char* key : {"microphone", "insertion"}) {
    if (!previous || !previous->is_object() || (*previous)[key] != permissions[key])
      report_event(app, "permission_checked", json{{"permission", key}, {"status", permissions[key]}});
  }
  app.emit("permission-state", permissions);
  return permissions;
}

json get_permissions(App& app) { return publish_permission_state(app); }

Task<Result<json>> request_insertion_permission(App& app) {
  AppState& s = app.state();
  {
    auto active = s.active_dictation.lock();
    if (dictation_running(s)) co_return fail("Finish your dictation before changing permissions.");
  }
  report_event(app, "permission_requested", json{{"permission", "insertion"}});
  if (is_wayland_session()) {
    Status allowed = co_await request_wayland_typing(app);
    // Published before the answer is checked, so the pages get the current state after a refusal
    // too.
    json permissions = publish_permission_state(app);
    if (!allowed) co_return fail(allowed.error());
    co_return permissions;
  }
  co_return publish_permission_state(app);
}

Task<Result<json>> request_microphone_permission(App& app) {
  AppState& s = app.state();
  {
    // The same lock guards the start of a dictation, so the two exclude each other.
    auto active = s.active_dictation.lock();
    if (dictation_running(s)) co_return fail("Finish your dictation before testing the microphone.");
    // Tests and sets in one step. A second caller leaves here before ClearFlag exists, so it
    // cannot clear the flag of the test that is running.
    if (s.microphone_test_running.exchange(true)) co_return fail("A permission check is already running.");
  }
  // From here the flag is cleared however the command ends.
  struct ClearFlag {
    AppState& s;
    ~ClearFlag() { s.microphone_test_running = false; }
  } clear_flag{s};

  report_event(app, "permission_requested", json{{"permission", "microphone"}});
  const std::string microphone = s.settings.with([](const Settings& settings) { return settings.microphone; });
  // The worker owns the job. The lambda handed to run_blocking captures only a pointer:
  // g++ 12 destroys that by-value coroutine argument twice, which breaks captures that own
  // memory.
  struct Job {
    std::shared_ptr<AudioHost> host;
    std::string microphone;
  };
  auto* job = new Job{audio_host(), microphone};
  std::optional<Status> outcome;
  try {
    outcome = co_await app.runtime().run_blocking([job] {
      std::unique_ptr<Job> owned(job);
      return run_microphone_test(*owned->host, owned->microphone);
    });
  } catch (...) {  // NOLINT(bugprone-empty-catch): no outcome is the failure below
  }
  if (!outcome) co_return fail("The microphone test could not finish.");

  const std::string status = *outcome ? "granted" : "unavailable";
  s.microphone_status.set(status);
  // Cleared ahead of the publish so that "requesting" is false in the object sent; ClearFlag would
  // act only after it was built.
  s.microphone_test_running = false;
  json permissions = publish_permission_state(app);
  report_event(app, "microphone_tested", json{{"permission", "microphone"}, {"status", status}});
  if (!*outcome) co_return fail(outcome->error());
  co_return permissions;
}

}  // namespace talvira
