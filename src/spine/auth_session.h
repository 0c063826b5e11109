#pragma once
// The in-memory sign-in: the stored credential and the cached access token. Lives in
// AppState behind the sign-in mutex; never written anywhere.
#include <chrono>
#include <string>

namespace talvira {

struct AuthSession {
  std::string client_id;
  std::string refresh_token;
  // Empty right after a restore, so the first use refreshes.
  std::string access_token;
  // On the monotonic clock; the access token is not used from this moment on.
  std::chrono::steady_clock::time_point expires_at{};
  // The service that issued it ("talvira" or "local", as in the settings): its tokens are
  // refreshed there and its credential is stored under that service's item.
  std::string service = "talvira";
};

}  // namespace talvira
