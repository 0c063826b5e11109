#pragma once
// The sign-in as the rest of the program sees it.
#include "app/app.h"

namespace talvira {

// The account object {"connected", "connecting", "quota", "error"}; waits for the sign-in
// mutex to answer "connected".
Task<json> account_state(App& app);
// Sends "account-state" without waiting: a busy sign-in mutex counts as connected.
void emit_account_state(App& app);

Task<void> restore_sign_in(App& app);
Status start_login(App& app);
Task<Status> sign_out(App& app);
Task<Result<json>> refresh_quota(App& app);

}  // namespace talvira
