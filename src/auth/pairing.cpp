/*
 * Trades a secret kept in a file for a stored sign-in. pair_with_local_service checks the
 * configured address, has the service started, reads the secret, posts it and saves the resulting
 * credential; connect_this_computer wraps that, puts the session into the app state under
 * auth_lock and then fetches the quota. A failing step ends the sequence and hands its message to
 * the caller.
 */
#include "auth/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "auth/access_token.h"
#include "auth/credentials.h"
#include "auth/local_service.h"
#include "auth/quota.h"
#include "core/loopback_trust.h"
#include "spine/service_client.h"

namespace talvira {
namespace {

constexpr const char* kSecretFile = "pairing-secret";
constexpr const char* kPairingGrant = "urn:talvira:pairing";
constexpr std::size_t kSecretLimit = 256;

// 077 masks the group and other permission bits: 0600 and 0700 pass, while 0640 fails on the
// group's read bit.
bool private_to_me(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

std::string pairing_secret_unreadable(const std::filesystem::path& folder) {
  return "Could not read the key of the dictation service on this computer in " + folder.string() +
         "; start the service again, and if it keeps its files in another folder (another XDG_DATA_HOME), give "
         "Talvira and the service the same one.";
}

Result<std::string> read_pairing_secret(const std::filesystem::path& folder) {
  struct stat place {};
  // lstat describes a symbolic link itself, so a link standing in for the folder fails S_ISDIR
  // wherever it points.
  if (::lstat(folder.c_str(), &place) != 0 || !S_ISDIR(place.st_mode) || !private_to_me(place))
    return fail(pairing_secret_unreadable(folder));
  const std::filesystem::path file = folder / kSecretFile;
  // O_NOFOLLOW refuses a link as the file name, and O_NONBLOCK keeps the open from hanging on a
  // FIFO without a writer before S_ISREG can reject it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(pairing_secret_unreadable(folder));
  struct stat st {};
  std::string secret;
  // fstat looks at the open descriptor, so the checks hold for the very file that is read even if
  // its name is replaced meanwhile. Sizes from 1 to 256 pass; 0 or 257 leaves the secret empty.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && private_to_me(st) && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= kSecretLimit) {
    secret.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, secret.data(), secret.size());
    // A short read or an error (-1) empties the secret, so a partial one is not returned and the
    // descriptor is still closed first.
    if (n != st.st_size) secret.clear();
  }
  ::close(fd);
  if (secret.empty()) return fail(pairing_secret_unreadable(folder));
  return secret;
}

Task<Result<AuthSession>> pair_with_local_service(App& app) {
  const ServiceAddresses service = service_addresses(app.config(), "local");
  // The secret goes to this computer only, whatever the configuration says.
  auto address = boost::urls::parse_absolute_uri(service.api_base_url);
  // Comes before the service is started or the secret read; plain http is refused even for a
  // loopback host.
  if (!address || address->scheme() != "https" || !is_loopback_host(address->host_address()))
    co_return fail(kPairingRefused);
  auto started = co_await ensure_local_service(app);
  if (!started) co_return fail(started.error());

  // The service writes the secret before it listens, so it is there now.
  auto folder = local_service_folder(&app.config());
  if (!folder)
    co_return fail(
        "Could not read the key of the dictation service on this computer: there is no home folder to look in.");
  auto reading = app.runtime().run_blocking([folder = *folder] { return read_pairing_secret(folder); });
  Result<std::string> secret = co_await std::move(reading);
  if (!secret) co_return fail(secret.error());

  HttpRequest request;
  request.method = "POST";
  request.url = service_url(service, "/desktop/oauth/token");
  request.body =
      json{{"grant_type", kPairingGrant}, {"pairing_secret", *secret}, {"resource", token_resource(service)}};
  HttpResponse response = co_await http_client().send(std::move(request));
  if (!response.sent()) co_return fail(unanswered_sentence(response, kLocalServiceDidNotStart));
  // Taken before read_service_json, which would turn a 401 into the service's own error text.
  if (response.status == 401) co_return fail(kPairingRefused);
  auto value = read_service_json(response);
  if (!value) co_return fail(value.error());
  auto client = value->find("client_id");
  // The request names no client, so the answer must. For JSON that is not an object, find gives
  // end() and fails here too.
  if (client == value->end() || !client->is_string() || client->get<std::string>().empty())
    co_return fail("Sign-in returned an invalid credential.");
  auto session = parse_token_response(client->get<std::string>(), *value);
  if (!session) co_return fail(session.error());
  session->service = "local";
  // Saved before the session is returned, so a failed save fails the pairing.
  auto saving = save_credential(app, "local", Credential{session->client_id, session->refresh_token});
  if (Status saved = co_await std::move(saving); !saved) co_return fail(saved.error());
  co_return std::move(*session);
}

Task<Status> connect_this_computer(App& app) {
  auto paired = co_await pair_with_local_service(app);
  if (!paired) co_return fail(paired.error());
  {
    // The guard must be gone before fetch_quota, whose get_access_token call uses the sign-in
    // mutex itself.
    auto guard = co_await app.state().auth_lock.lock();
    app.state().auth_session = std::move(*paired);
  }
  // Connected from here on, even if the quota cannot be read.
  auto quota = co_await fetch_quota(app);
  if (!quota) co_return fail(quota.error());
  co_return Status{};
}

}  // namespace talvira
