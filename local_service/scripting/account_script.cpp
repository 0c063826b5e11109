/*
 * Answers from the test's script as it stands; the getters take no lock, so callers must hold
 * `mutex`.
 */
#include "local_service/scripting/account_script.h"

namespace local_service {

nlohmann::ordered_json Accounts::lifetime_answer() { return expires_in; }

std::optional<std::string> Accounts::authorization_refusal() { return authorize_error; }

std::string Accounts::redirect_issuer() { return issuer; }

std::chrono::milliseconds Accounts::token_answer_delay() { return token_delay; }

std::chrono::milliseconds Accounts::events_answer_delay() { return events_delay; }

void install_account_routes(LocalService& service, Accounts& accounts) {
  // One object is passed twice, as the sign-ins and as the hooks scripting their answers.
  install_account_routes(service, static_cast<SignIns&>(accounts), &accounts);
}

}  // namespace local_service
