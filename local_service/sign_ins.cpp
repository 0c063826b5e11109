/*
 * Answers the account routes from one SignIns. The grants of the token route end in the same two
 * steps, issuing tokens and keeping them; the other routes check, end or prepare such sign-ins. A
 * browser sign-in runs through register, authorize and token: the first stores redirect addresses,
 * the second leaves a code in memory, the third spends it. Tokens are held only as digests. The
 * mutex is not recursive: keep(), issue() and forget_client_tokens() expect it held, while the
 * SignIns methods take it themselves and must not be called under it.
 */
#include "local_service/sign_ins.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <map>

#include "core/crypto.h"
#include "core/url_encoding.h"
#include "local_service/private_folder.h"

namespace local_service {
namespace {

using json = nlohmann::ordered_json;

// In seconds; used without hooks, and as the real lifetime when a hook's answer is no positive
// whole number.
constexpr std::int64_t kDefaultLifetime = 3600;
// Kept sign-ins larger than this are not read: the file is the service's own and small.
constexpr std::size_t kKeptLimit = 1 << 20;

// 24 bytes are a multiple of 3 and encode to exactly 32 characters without padding, so "code-"
// gives a value of 37 characters.
std::string random_value(const char* prefix) { return prefix + talvira::base64url(talvira::random_bytes(24)); }

// The S256 transform of PKCE: applied to the verifier at the token route, it must give the
// challenge that the authorization page received.
std::string s256(const std::string& verifier) { return talvira::base64url(talvira::sha256(verifier)); }

// Wall-clock time, because expiry times are written to the kept file and compared again after a
// restart, where a steady clock's count would mean nothing.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The query parameters of a request target, decoded. A target that does not parse gives an empty
// map, so the caller sees it as one with every parameter missing.
std::multimap<std::string, std::string> query_of(const std::string& target) {
  std::multimap<std::string, std::string> out;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return out;
  for (auto param : url->params()) out.emplace(param.key, param.value);
  return out;
}

bool has_control(const std::string& text) {
  // Read as unsigned: where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass
  // for a control character.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A loopback callback address the app may register: plain HTTP to 127.0.0.1 with a port.
bool callback_address(const std::string& uri) {
  if (has_control(uri) || uri.size() > 200 || !uri.starts_with("http://127.0.0.1:")) return false;
  auto url = boost::urls::parse_absolute_uri(uri);
  return url && url->has_port() && url->host() == "127.0.0.1";
}

bool same_secret(const std::string& given, const std::string& kept) {
  // An empty kept secret matches nothing, not even an empty one given. The sizes must agree first,
  // since CRYPTO_memcmp reads that many bytes from both; its running time does not depend on where
  // they differ.
  return !kept.empty() && given.size() == kept.size() && CRYPTO_memcmp(given.data(), kept.data(), kept.size()) == 0;
}

Response json_answer(unsigned status, const json& body) {
  return Response{status, "application/json", body.dump(), {}};
}

Response oauth_error(const std::string& error, const std::string& description, unsigned status = 400) {
  return json_answer(status, json{{"error", error}, {"error_description", description}});
}

Response not_signed_in() { return oauth_error("unauthorized", "Not signed in.", 401); }

// What the authorization page was asked for, held so that the token route can check that the same
// client, redirect address and verifier come back.
struct Code {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  std::string resource;
};

// The codes not yet redeemed, by the code itself. The authorize and token routes share them under
// the sign-ins' mutex; they are not written to the kept file, so a restart ends a browser sign-in
// that is half done.
struct Issued {
  std::map<std::string, Code> codes;
};

// Writes what must survive a restart. Lock held. Expired access tokens are left behind; a
// write that fails keeps the service running on what it holds (the app pairs again after
// a restart that lost it).
void keep(SignIns& a) {
  // Without a file, expired access tokens stay in the map too; authorized() refuses them by their
  // time.
  if (a.kept_in.empty()) return;
  const std::int64_t now = now_seconds();
  json access = json::object();
  for (auto it = a.access_tokens.begin(); it != a.access_tokens.end();) {
    if (it->second.expires_at <= now) {
      // erase() returns the next entry, so the loop must not advance again on this path.
      it = a.access_tokens.erase(it);
      continue;
    }
    access[it->first] = json{{"client", it->second.client_id}, {"expires_at", it->second.expires_at}};
    ++it;
  }
  json clients = json::object();
  for (const auto& [id, uris] : a.clients) clients[id] = uris;
  json refresh = json::object();
  for (const auto& [digest, client] : a.refresh_tokens) refresh[digest] = client;
  // load() reads back exactly these keys and this version, so a change of format has to be made in
  // both places. The revoked digests and the refresh count are not kept.
  const json kept{{"version", 1}, {"clients", clients}, {"refresh_tokens", refresh}, {"access_tokens", access}};
  if (auto written = write_file(a.kept_in, kept.dump(), 0600); !written) {
    std::fprintf(stderr, "talvira-local-service: %s\n", written.error().c_str());
  }
}

// New tokens for `client_id`. Lock held.
json issue(SignIns& a, AccountHooks* hooks, const std::string& client_id) {
  std::string access = random_value("access-");
  std::string refresh = random_value("refresh-");
  const json expires_in = hooks ? hooks->lifetime_answer() : json(kDefaultLifetime);
  std::int64_t lifetime = kDefaultLifetime;
  // The answer repeats the hook's value as it is, while the grant uses the checked one: a hook
  // that says 0 sends "expires_in" 0, yet the token lives 3600 seconds.
  if (expires_in.is_number_integer() && expires_in.get<std::int64_t>() > 0) lifetime = expires_in.get<std::int64_t>();
  // Only the digests are stored, so the answer built below holds the sole copy of both tokens. The
  // caller must call keep() afterwards for them to survive a restart.
  a.access_tokens[token_digest(access)] = SignIns::AccessGrant{client_id, now_seconds() + lifetime};
  a.refresh_tokens[token_digest(refresh)] = client_id;
  json answer{{"access_token", access}, {"token_type", "Bearer"}, {"refresh_token", refresh}};
  if (!expires_in.is_null()) answer["expires_in"] = expires_in;
  return answer;
}

// Drops every token of `client_id` (a copy: the caller's may live in an entry that goes).
// Lock held.
void forget_client_tokens(SignIns& a, std::string client_id) {
  std::erase_if(a.access_tokens, [&](const auto& entry) { return entry.second.client_id == client_id; });
  std::erase_if(a.refresh_tokens, [&](const auto& entry) { return entry.second == client_id; });
}

}  // namespace

// The same token gives the same digest each time, so a presented token is found by a plain map
// lookup on its digest.
std::string token_digest(const std::string& token) { return talvira::base64url(talvira::sha256(token)); }

std::pair<std::string, std::string> SignIns::mint_sign_in() {
  std::lock_guard lock(mutex);
  std::string client = random_value("client-");
  std::string refresh = random_value("refresh-");
  // Creates the client with no redirect addresses. It can refresh, but the authorization page
  // turns it down because no address can match.
  clients[client];
  refresh_tokens[token_digest(refresh)] = client;
  keep(*this);
  return {client, refresh};
}

bool SignIns::authorized(const Request& request) const {
  auto it = request.headers.find("authorization");
  // The scheme is matched exactly, with its capital and one space; the 7 below is the length of
  // "Bearer ".
  if (it == request.headers.end() || !it->second.starts_with("Bearer ")) return false;
  const std::string digest = token_digest(it->second.substr(7));
  std::lock_guard lock(mutex);
  auto grant = access_tokens.find(digest);
  // The second of expiry already counts as expired, as in keep(): a token issued at 1000 for 3600
  // seconds works through 4599 and is refused at 4600.
  return grant != access_tokens.end() && grant->second.expires_at > now_seconds();
}

bool SignIns::holds_refresh_token(const std::string& token) const {
  std::lock_guard lock(mutex);
  return refresh_tokens.contains(token_digest(token));
}

std::expected<void, std::string> SignIns::load() {
  std::lock_guard lock(mutex);
  std::error_code error;
  // symlink_status() looks at the link itself, so a link to a missing target counts as present and
  // goes on to the privacy check instead of passing for a first start.
  if (kept_in.empty() || !std::filesystem::exists(std::filesystem::symlink_status(kept_in, error))) return {};
  const std::string unreadable = kept_in.string() + " could not be read; the app will connect again.";
  if (auto safe = check_private(kept_in, false); !safe) return std::unexpected(safe.error());
  auto text = read_file(kept_in);
  if (!text || text->size() > kKeptLimit) return std::unexpected(unreadable);
  // With exceptions turned off, broken JSON gives a discarded value, which the object test below
  // refuses.
  const json kept = json::parse(*text, nullptr, false);
  if (!kept.is_object() || kept.value("version", 0) != 1) return std::unexpected(unreadable);
  // at() throws on a missing key and get() on a wrong type, possibly after some entries have gone
  // in.
  try {
    for (const auto& [id, uris] : kept.at("clients").items()) clients[id] = uris.get<std::vector<std::string>>();
    for (const auto& [digest, client] : kept.at("refresh_tokens").items())
      refresh_tokens[digest] = client.get<std::string>();
    for (const auto& [digest, grant] : kept.at("access_tokens").items()) {
      access_tokens[digest] =
          AccessGrant{grant.at("client").get<std::string>(), grant.at("expires_at").get<std::int64_t>()};
    }
  } catch (const std::exception&) {
    // All or nothing: a half-read file must not leave, say, access tokens in use without the
    // refresh tokens that belong to them.
    clients.clear();
    refresh_tokens.clear();
    access_tokens.clear();
    return std::unexpected(unreadable);
  }
  return {};
}

void install_account_routes(LocalService& service, SignIns& sign_ins, AccountHooks* hooks) {
  // Shared ownership, because the handlers that use the codes live on in the service after this
  // function returns.
  auto issued = std::make_shared<Issued>();
  const std::string base = service.base_url();

  service.route("GET", "/desktop/health", [](const Request&) { return json_answer(200, json{{"status", "ok"}}); });
  // Any other path: without the browser sign-in, a 401 to whoever holds no token of ours, so
  // nothing tells a stranger more than the health answer does.
  service.route_unknown([&sign_ins](const Request& r) {
    bool open = false;
    {
      // The lock ends with this block, before authorized() takes the same mutex; holding it across
      // that call would deadlock.
      std::lock_guard lock(sign_ins.mutex);
      open = sign_ins.browser_sign_in;
    }
    if (!open && !sign_ins.authorized(r)) return not_signed_in();
    return json_answer(404, json{{"error", "not_found"}});
  });

  service.route("POST", "/desktop/oauth/register", [&sign_ins](const Request& r) {
    std::lock_guard lock(sign_ins.mutex);
    if (!sign_ins.browser_sign_in) return not_signed_in();
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("redirect_uris") || !body["redirect_uris"].is_array() ||
        body["redirect_uris"].empty() || body["redirect_uris"].size() > 4)
      return oauth_error("invalid_client_metadata", "redirect_uris is required.");
    std::vector<std::string> uris;
    for (const auto& uri : body["redirect_uris"]) {
      // One bad address refuses the whole registration; nothing has been stored by then.
      if (!uri.is_string() || !callback_address(uri.get<std::string>()))
        return oauth_error("invalid_redirect_uri", "Each redirect URI must be a loopback callback.");
      uris.push_back(uri.get<std::string>());
    }
    std::string id = random_value("client-");
    sign_ins.clients[id] = uris;
    keep(sign_ins);
    return json_answer(201, json{{"client_id", id},
                                 {"client_name", body.value("client_name", "")},
                                 {"redirect_uris", body["redirect_uris"]},
                                 {"token_endpoint_auth_method", "none"}});
  });

  service.route("GET", "/desktop/oauth/authorize", [&sign_ins, hooks, issued, base](const Request& r) {
    auto q = query_of(r.target);
    auto one = [&](const char* key) {
      auto it = q.find(key);
      // A missing parameter reads as an empty string, which the checks below refuse wherever the
      // parameter is required.
      return it == q.end() ? std::string() : it->second;
    };
    std::string client_id = one("client_id"), redirect = one("redirect_uri"), state = one("state");
    std::lock_guard lock(sign_ins.mutex);
    if (!sign_ins.browser_sign_in) return not_signed_in();
    auto client = sign_ins.clients.find(client_id);
    // Only an address the client registered, exactly, and no control character anywhere
    // that ends up in the Location header.
    if (client == sign_ins.clients.end() || has_control(redirect) || has_control(state) ||
        std::find(client->second.begin(), client->second.end(), redirect) == client->second.end() ||
        one("response_type") != "code" || one("code_challenge_method") != "S256" || one("code_challenge").empty())
      return Response{400, "text/html", "<h1>Invalid authorization request</h1>", {}};
    // From here the redirect address is known to be the client's own, so a refusal can travel
    // there as an "error"; the failures above are answered with a page instead.
    const std::string issuer = hooks ? hooks->redirect_issuer() : std::string();
    const std::string iss = issuer.empty() ? base : issuer;
    const std::optional<std::string> refusal = hooks ? hooks->authorization_refusal() : std::nullopt;
    std::string location = redirect + "?";
    if (refusal) {
      location += "error=" + talvira::form_encode(*refusal);
    } else {
      std::string code = random_value("code-");
      // Binds the code to this client, address and challenge. No keep() follows, since nothing
      // that is written to the file has changed.
      issued->codes[code] = Code{client_id, redirect, one("code_challenge"), one("resource")};
      location += "code=" + talvira::form_encode(code);
    }
    location += "&state=" + talvira::form_encode(state) + "&iss=" + talvira::form_encode(iss);
    return Response{302, "text/html", "", {{"Location", location}}};
  });

  service.route("POST", "/desktop/oauth/token", [&sign_ins, hooks, issued, base](const Request& r) {
    auto body = json::parse(r.body, nullptr, false);
    std::lock_guard lock(sign_ins.mutex);
    // Without the browser sign-in, only a caller holding the secret or a refresh token of
    // ours is answered with more than a 401.
    const unsigned refused = sign_ins.browser_sign_in ? 400 : 401;
    if (!body.is_object()) {
      return sign_ins.browser_sign_in ? oauth_error("invalid_request", "The body must be a JSON object.")
                                      : not_signed_in();
    }
    auto str = [&](const char* key) {
      // A missing field and one that is no string both read as empty.
      return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
    };
    std::string client_id = str("client_id");
    const std::string grant = str("grant_type");
    if (grant == kPairingGrant) {
      // The secret is checked before the resource, so a caller without it learns nothing but the
      // 401.
      if (!same_secret(str("pairing_secret"), sign_ins.pairing_secret)) return not_signed_in();
      if (str("resource") != base + "/desktop") return oauth_error("invalid_target", "Unknown resource.");
      // Clients left without a sign-in (signed out, or paired again) go; the new one stays.
      std::erase_if(sign_ins.clients, [&](const auto& entry) {
        return std::none_of(sign_ins.refresh_tokens.begin(), sign_ins.refresh_tokens.end(),
                            [&](const auto& token) { return token.second == entry.first; });
      });
      // Must come after the sweep above: the new client has no refresh token until issue() runs,
      // so the sweep would remove it.
      client_id = random_value("client-");
      sign_ins.clients[client_id];
    } else if (grant == "authorization_code") {
      if (!sign_ins.browser_sign_in) return not_signed_in();
      if (str("resource") != base + "/desktop") return oauth_error("invalid_target", "Unknown resource.");
      auto it = issued->codes.find(str("code"));
      if (it == issued->codes.end()) return oauth_error("invalid_grant", "The code is not valid.");
      // Copied and erased before the comparison, so a code can be tried once: a wrong verifier
      // spends it too. A wrong resource is refused earlier and leaves it in place.
      Code code = it->second;
      issued->codes.erase(it);
      if (code.client_id != client_id || code.redirect_uri != str("redirect_uri") ||
          code.challenge != s256(str("code_verifier")))
        return oauth_error("invalid_grant", "The code does not match this request.");
    } else if (grant == "refresh_token") {
      auto owner = sign_ins.refresh_tokens.find(token_digest(str("refresh_token")));
      // The token must belong to the client that names itself; a mismatch leaves it valid for its
      // owner.
      if (owner == sign_ins.refresh_tokens.end() || owner->second != client_id)
        return oauth_error("invalid_grant", "This sign-in is no longer valid. Please sign in again.", refused);
      // Checked before the erase, so that a wrong resource does not cost the app its refresh
      // token.
      if (str("resource") != base + "/desktop") return oauth_error("invalid_target", "Unknown resource.");
      // Access tokens issued earlier are untouched and work until they expire.
      sign_ins.refresh_tokens.erase(owner);  // every refresh turns the token over
      ++sign_ins.refreshes;
    } else {
      return sign_ins.browser_sign_in ? oauth_error("unsupported_grant_type", "Unsupported grant type.")
                                      : not_signed_in();
    }
    // Each grant has settled client_id by now: newly made, matched to the code, or the refresh
    // token's owner.
    json answer = issue(sign_ins, hooks, client_id);
    // A paired client did not choose or know its id, and needs it for every later refresh.
    if (grant == kPairingGrant) answer["client_id"] = client_id;
    // One write covers the spent refresh token and its successor, and comes before the app
    // receives the new tokens.
    keep(sign_ins);
    Response out = json_answer(200, answer);
    if (hooks) out.delay = hooks->token_answer_delay();
    return out;
  });

  service.route("POST", "/desktop/oauth/revoke", [&sign_ins](const Request& r) {
    auto body = json::parse(r.body, nullptr, false);
    const bool named = body.is_object() && body.contains("token") && body["token"].is_string();
    std::lock_guard lock(sign_ins.mutex);
    // Without a named token the digest stays empty and matches no issued token, since a real
    // digest is never empty.
    const std::string digest = named ? token_digest(body["token"].get<std::string>()) : std::string();
    auto refresh = sign_ins.refresh_tokens.find(digest);
    auto access = sign_ins.access_tokens.find(digest);
    if (refresh != sign_ins.refresh_tokens.end()) {
      // The whole sign-in ends: its access tokens stop working at once too.
      forget_client_tokens(sign_ins, refresh->second);
    } else if (access != sign_ins.access_tokens.end()) {
      // An access token ends alone; the client's refresh token can still fetch another.
      sign_ins.access_tokens.erase(access);
    } else if (!sign_ins.browser_sign_in) {
      return not_signed_in();
    }
    // Only a record: what stops a token is its removal above. With the browser sign-in on, an
    // unknown token is recorded as well and answered like a known one.
    if (named) sign_ins.revoked.insert(digest);
    keep(sign_ins);
    return json_answer(200, json::object());
  });

  service.route("GET", "/desktop/quota", [&sign_ins](const Request& r) {
    // authorized() takes the mutex itself, so the handler locks only afterwards.
    if (!sign_ins.authorized(r))
      return json_answer(401, json{{"error", "Your session has expired. Please sign in again."}});
    std::lock_guard lock(sign_ins.mutex);
    return json_answer(200, sign_ins.quota);
  });

  service.route("POST", "/desktop/events", [&sign_ins, hooks](const Request& r) {
    // The event itself is not read: a valid access token is enough for the 202.
    if (!sign_ins.authorized(r)) return json_answer(401, json{{"error", "invalid_token"}});
    Response out = json_answer(202, json::object());
    std::lock_guard lock(sign_ins.mutex);
    if (hooks) out.delay = hooks->events_answer_delay();
    return out;
  });
}

}  // namespace local_service
