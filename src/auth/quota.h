#pragma once
// The audio allowance ("quota") as the service reports it.
#include "spine/app.h"

namespace talvira {

// Fetches the quota, stores it in AppState and sends the account state; on failure the
// stored quota and account error stay as they were and no event is sent.
Task<Result<json>> fetch_quota(App& app);

}  // namespace talvira
