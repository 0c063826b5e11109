/*
 * Answers the account endpoints of a local OAuth server out of an Accounts object: client
 * registration, authorization with PKCE, token exchange and refresh, revocation, and two routes
 * that need a Bearer token. A sign-in runs register, authorize, token: the client id from the
 * first is checked by the second, which stores a one-time code that the third trades for an access
 * and a refresh token. mint_sign_in skips to a client and refresh token that the token route
 * accepts. Handlers and Accounts methods share their state under the Accounts mutex.
 */
#include "local_service/oauth.h"

#include <boost/url/parse.hpp>
#include <map>

#include "core/crypto.h"
#include "core/url_encoding.h"

namespace local_service {
namespace {

using json = nlohmann::ordered_json;

// 24 bytes become 32 base64url characters, so "code-" gives a 37-character code; the prefix tells
// clients, codes and tokens apart.
std::string random_value(const char* prefix) { return prefix + talvira::base64url(talvira::random_bytes(24)); }

// The S256 form of a PKCE verifier, compared as text with the challenge stored at authorization.
std::string s256(const std::string& verifier) { return talvira::base64url(talvira::sha256(verifier)); }

std::multimap<std::string, std::string> query_of(const std::string& target) {
  std::multimap<std::string, std::string> out;
  // Origin form is a path and query without scheme or host. A target that does not parse gives an
  // empty map, so the caller sees every parameter as missing.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return out;
  for (auto param : url->params()) out.emplace(param.key, param.value);
  return out;
}

Response json_answer(unsigned status, const json& body) { return Response{status, "application/json", body.dump(), {}}; }

Response oauth_error(const std::string& error, const std::string& description) {
  return json_answer(400, json{{"error", error}, {"error_description", description}});
}

struct Code {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  std::string resource;
};

// Codes waiting to be redeemed. The authorize and token handlers hold this through a shared_ptr,
// as it must outlive install_account_routes, and touch it only under the Accounts mutex.
struct Issued {
  std::map<std::string, Code> codes;
};

}  // namespace

std::pair<std::string, std::string> Accounts::mint_sign_in() {
  std::lock_guard lock(mutex);
  std::string client = random_value("client-");
  std::string refresh = random_value("refresh-");
  clients.insert(client);
  refresh_tokens.insert(refresh);
  refresh_owner[refresh] = client;
  return {client, refresh};
}

bool Accounts::authorized(const Request& request) const {
  auto it = request.headers.find("authorization");
  if (it == request.headers.end() || !it->second.starts_with("Bearer ")) return false;
  std::lock_guard lock(mutex);
  return access_tokens.contains(it->second.substr(7));
}

// The handlers keep a reference to `script`, so it must live as long as they can be called; a
// change to it shows in the next request.
void install_account_routes(LocalService& service, Accounts& script) {
  auto issued = std::make_shared<Issued>();
  // Read once, so the service must know its final address by now: the token route compares
  // `resource` with this copy.
  const std::string base = service.base_url();

  service.route("POST", "/desktop/oauth/register", [&script](const Request& r) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and gets the
    // same error as a missing list.
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("redirect_uris") || !body["redirect_uris"].is_array())
      return oauth_error("invalid_client_metadata", "redirect_uris is required.");
    std::string id = random_value("client-");
    std::lock_guard lock(script.mutex);
    script.clients.insert(id);
    return json_answer(201, json{{"client_id", id}, {"client_name", body.value("client_name", "")},
                                 {"redirect_uris", body["redirect_uris"]}, {"token_endpoint_auth_method", "none"}});
  });

  service.route("GET", "/desktop/oauth/authorize", [&script, issued, base](const Request& r) {
    auto q = query_of(r.target);
    auto one = [&](const char* key) { auto it = q.find(key); return it == q.end() ? std::string() : it->second; };
    std::string client_id = one("client_id"), redirect = one("redirect_uri"), state = one("state");
    std::lock_guard lock(script.mutex);
    // A failure here gets a 400 page, not a redirect, because the client and the redirect address
    // are themselves among the things being checked.
    if (!script.clients.contains(client_id) || !redirect.starts_with("http://127.0.0.1:") ||
        one("response_type") != "code" || one("code_challenge_method") != "S256" || one("code_challenge").empty())
      return Response{400, "text/html", "<h1>Invalid authorization request</h1>", {}};
    std::string iss = script.issuer.empty() ? base : script.issuer;
    std::string location = redirect + "?";
    // A scripted error takes the place of the code, and nothing is stored; state and iss follow in
    // both cases.
    if (script.authorize_error) {
      location += "error=" + talvira::form_encode(*script.authorize_error);
    } else {
      std::string code = random_value("code-");
      issued->codes[code] = Code{client_id, redirect, one("code_challenge"), one("resource")};
      location += "code=" + talvira::form_encode(code);
    }
    location += "&state=" + talvira::form_encode(state) + "&iss=" + talvira::form_encode(iss);
    return Response{302, "text/html", "", {{"Location", location}}};
  });

  service.route("POST", "/desktop/oauth/token", [&script, issued, base](const Request& r) {
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return oauth_error("invalid_request", "The body must be a JSON object.");
    // A missing or non-string field reads as empty, so it fails the comparisons below instead of
    // throwing.
    auto str = [&](const char* key) { return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string(); };
    std::lock_guard lock(script.mutex);
    // Checked before the grant, so a wrong resource does not use up a code or a refresh token.
    if (str("resource") != base + "/desktop") return oauth_error("invalid_target", "Unknown resource.");
    std::string client_id = str("client_id");
    std::string grant = str("grant_type");
    if (grant == "authorization_code") {
      auto it = issued->codes.find(str("code"));
      if (it == issued->codes.end()) return oauth_error("invalid_grant", "The code is not valid.");
      // Copied because the erase ends the entry's life. Erasing before the comparison makes the
      // code single-use even when the request does not match it.
      Code code = it->second;
      issued->codes.erase(it);
      if (code.client_id != client_id || code.redirect_uri != str("redirect_uri") ||
          code.challenge != s256(str("code_verifier")))
        return oauth_error("invalid_grant", "The code does not match this request.");
    } else if (grant == "refresh_token") {
      std::string old = str("refresh_token");
      // Owner entries stay after a token is turned over or revoked, so membership in
      // refresh_tokens decides whether it is still valid and the owner only which client may use
      // it.
      auto owner = script.refresh_owner.find(old);
      if (!script.refresh_tokens.contains(old) || owner == script.refresh_owner.end() || owner->second != client_id)
        return oauth_error("invalid_grant", "This sign-in is no longer valid. Please sign in again.");
      script.refresh_tokens.erase(old);  // every refresh turns the token over
      ++script.refreshes;
    } else {
      return oauth_error("unsupported_grant_type", "Unsupported grant type.");
    }
    std::string access = random_value("access-");
    std::string refresh = random_value("refresh-");
    script.access_tokens.insert(access);
    script.refresh_tokens.insert(refresh);
    script.refresh_owner[refresh] = client_id;
    json answer{{"access_token", access}, {"token_type", "Bearer"}, {"refresh_token", refresh}};
    // A null expires_in leaves the field out of the answer; another value is sent as it is.
    if (!script.expires_in.is_null()) answer["expires_in"] = script.expires_in;
    Response out = json_answer(200, answer);
    out.delay = script.token_delay;
    return out;
  });

  service.route("POST", "/desktop/oauth/revoke", [&script](const Request& r) {
    auto body = json::parse(r.body, nullptr, false);
    // Revocation answers 200 whatever the body holds. A token string is recorded in `revoked` even
    // if it was never issued.
    if (body.is_object() && body.contains("token") && body["token"].is_string()) {
      std::lock_guard lock(script.mutex);
      script.refresh_tokens.erase(body["token"].get<std::string>());
      script.revoked.insert(body["token"].get<std::string>());
    }
    return json_answer(200, json::object());
  });

  service.route("GET", "/desktop/quota", [&script](const Request& r) {
    // authorized() takes the mutex itself, so it runs before this handler locks it.
    if (!script.authorized(r)) return json_answer(401, json{{"error", "Your session has expired. Please sign in again."}});
    std::lock_guard lock(script.mutex);
    return json_answer(200, script.quota);
  });

  service.route("POST", "/desktop/events", [&script](const Request& r) {
    if (!script.authorized(r)) return json_answer(401, json{{"error", "invalid_token"}});
    Response out = json_answer(202, json::object());
    std::lock_guard lock(script.mutex);
    out.delay = script.events_delay;
    return out;
  });
}

}  // namespace local_service
