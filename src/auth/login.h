#pragma once
// The browser sign-in: register this computer as a public OAuth client, send the browser
// to the authorization page with a PKCE challenge, take the answer on a loopback listener
// and exchange the code for the credential.
#include <string>

#include "spine/app.h"
#include "spine/service_client.h"

namespace talvira {

struct Pkce {
  std::string state;
  std::string verifier;   // two random tokens joined: 86 characters
  std::string challenge;  // SHA-256 of the verifier in unpadded base64url: 43 characters
};

Pkce make_pkce();

// The authorization page of `service` (its sign-in address), asking for its API as the
// resource.
std::string authorization_url(const ServiceAddresses& service, const std::string& client_id,
                              const std::string& redirect_uri, const Pkce& pkce);

// The whole sign-in; ends by clearing `connecting` and sending the account state with the
// message of the first failing step, or with no error.
Task<void> run_login(App& app);

}  // namespace talvira
