#pragma once
// The in-memory sign-in: the stored credential and the cached access token.
#include <chrono>
#include <string>

namespace talvira {

struct AuthSession {
  std::string client_id;
  std::string refresh_token;
  std::string access_token;
  std::chrono::system_clock::time_point access_token_expires_at{};
};

}  // namespace talvira
