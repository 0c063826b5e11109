#pragma once
// A core on FakeShell talking to the in-process local service over real HTTPS, with an
// in-memory credential store (or the real Secret Service in *_envtest suites).
#include <gtest/gtest.h>

#include <memory>

#include "auth/credentials.h"
#include "local_service/local_service.h"
#include "local_service/oauth.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

namespace talvira::testing {

// Runs a task on the harness's runtime and waits for it (deadline: fails the test).
template <class T>
T run_task(Harness& h, Task<T> task, std::chrono::seconds deadline = std::chrono::seconds(40)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(h.runtime.io(), std::move(task), [promise](std::exception_ptr e, T value) {
    if (e) promise->set_exception(e);
    else promise->set_value(std::move(value));
  });
  if (future.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish in time";
    std::abort();
  }
  return future.get();
}

inline void run_void(Harness& h, Task<void> task, std::chrono::seconds deadline = std::chrono::seconds(40)) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  run_task(h, wrapped(std::move(task)), deadline);
}

class AccountFixture : public ::testing::Test {
 protected:
  explicit AccountFixture(std::shared_ptr<SecretStore> real_store = nullptr)
      : port_(service.start()), store(std::make_shared<MemorySecretStore>()) {
    local_service::install_account_routes(service, script);
    std::shared_ptr<SecretStore> chosen = real_store ? real_store : std::shared_ptr<SecretStore>(store);
    std::string base = service.base_url();
    h = std::make_unique<Harness>(std::vector<std::string>{}, [&](AppConfig& c) {
      c.api_base_url = base;
      c.secret_store = chosen;
    });
  }
  ~AccountFixture() override {
    h.reset();
    service.stop();
  }

  App& app() { return h->app; }
  AppState& state() { return h->app.state(); }

  // Creates AppState without the start-up sequence (and so without the restore task).
  void create_state() { h->app.create_state(Settings{}, std::nullopt); }

  // A sign-in the service knows (a registered client with a valid refresh token).
  Credential minted() {
    auto [client, refresh] = script.mint_sign_in();
    return Credential{client, refresh};
  }
  // Puts `c` into memory as a restore does: empty access token, already expired.
  void set_session(const Credential& c) {
    state().auth_session = AuthSession{c.client_id, c.refresh_token, "", std::chrono::steady_clock::now()};
  }

  std::vector<local_service::Request> requests_to(const std::string& path) {
    std::vector<local_service::Request> out;
    for (auto& r : service.requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }

  local_service::LocalService service;
  std::uint16_t port_;
  local_service::Accounts script;
  std::shared_ptr<MemorySecretStore> store;
  std::unique_ptr<Harness> h;
};

}  // namespace talvira::testing
