#include "auth/account.h"

namespace talvira {
namespace {

json account_object(App& app, bool connected) {
  AppState& s = app.state();
  auto quota = s.quota.get();
  auto error = s.account_error.get();
  return json{{"connected", connected},
              {"connecting", s.connecting.load()},
              {"quota", quota ? *quota : json(nullptr)},
              {"error", error ? json(*error) : json(nullptr)}};
}

}  // namespace

Task<json> account_state(App& app) {
  bool connected;
  {
    auto guard = co_await app.state().auth_lock.lock();
    connected = app.state().auth_session.has_value();
  }
  co_return account_object(app, connected);
}

void emit_account_state(App& app) {
  bool connected = true;
  if (auto guard = app.state().auth_lock.try_lock()) connected = app.state().auth_session.has_value();
  app.emit("account-state", account_object(app, connected));
}

Task<void> restore_sign_in(App&) { co_return; }

Status start_login(App& app) {
  if (app.state().connecting.exchange(true)) return fail("Finish signing in in your browser first.");
  app.state().connecting = false;
  return fail("Signing in is not available in this build yet.");
}

Task<Status> sign_out(App&) { co_return Status{}; }

Task<Result<json>> refresh_quota(App&) { co_return fail("Connect your account to see your allowance."); }

}  // namespace talvira
