#pragma once
// The sign-in as the rest of the program sees it: the account state object, restoring
// the sign-in at start-up, signing in through the browser and signing out.
#include <functional>
#include <optional>
#include <string>

#include "spine/app.h"

namespace talvira {

// The account object {"connected", "connecting", "error", "quota"}; waits for the sign-in
// mutex to answer "connected" (the state snapshot).
Task<json> account_state(App& app);

// Stores `error` as the account error (none clears it) and sends "account-state" without
// waiting: a busy sign-in mutex counts as connected.
void emit_account_state(App& app, const std::optional<std::string>& error = std::nullopt);

// Start-up task for the life of the process: restores the stored sign-in, then refreshes
// the quota every 30 minutes. `restored` runs on the runtime once the stored sign-in has
// been read and the account state sent (signed in or not).
Task<void> restore_sign_in(App& app, std::function<void()> restored = {});

// After the chosen service changed: leaves the other service's sign-in (in memory only;
// its credential stays in the store under that service) and restores the chosen one's.
Task<void> switch_service_sign_in(App& app);

// The start_login command: starts a browser sign-in unless one is running.
Status start_login(App& app);

// What signing out asks of the dictation, which lives above the sign-in: `cancel` ends a
// running dictation before the token is revoked; `forget_result` drops the unfinished
// result and returns the dictation to idle once the stored sign-in is gone.
struct SignOutDictation {
  std::function<void()> cancel;
  std::function<void()> forget_result;
};

// The sign_out command.
Task<Status> sign_out(App& app, SignOutDictation dictation);

// The refresh_quota command.
Task<Result<json>> refresh_quota(App& app);

}  // namespace talvira
