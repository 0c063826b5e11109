#pragma once
// The account endpoints as the tests run them: the sign-ins of sign_ins.h and the answers a
// test scripts. Built into local_service_scripting, which only dev builds and the tests link.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "local_service/sign_ins.h"

namespace local_service {

// The sign-ins with the answers a test scripts at any time through change(); every field is
// read and written under `mutex`.
struct Accounts : SignIns, AccountHooks {
  // Changes the answers while the service may be answering on its own thread.
  template <class F>
  void change(F&& fn) {
    std::lock_guard lock(mutex);
    fn(*this);
  }

  // "expires_in" of token answers; null leaves it out (the token then lives an hour).
  nlohmann::ordered_json expires_in = 3600;
  // The authorization page redirects with this "error" instead of a code.
  std::optional<std::string> authorize_error;
  // "iss" of the redirect; the service's own base URL when empty.
  std::string issuer;
  std::chrono::milliseconds events_delay{0};
  std::chrono::milliseconds token_delay{0};

 private:
  nlohmann::ordered_json lifetime_answer() override;
  std::optional<std::string> authorization_refusal() override;
  std::string redirect_issuer() override;
  std::chrono::milliseconds token_answer_delay() override;
  std::chrono::milliseconds events_answer_delay() override;
};

// The account routes answering from `accounts` and its script.
void install_account_routes(LocalService& service, Accounts& accounts);

}  // namespace local_service
