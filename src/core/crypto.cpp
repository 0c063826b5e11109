/*
 * Wraps OpenSSL's generator, SHA-256 and base64 encoder. The string overload of base64url only
 * reinterprets its bytes for the span overload, which does the encoding.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace talvira {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes gives 1 only on success; any other result throws, so the zero-filled buffer is not
  // returned as random. A count of 0 skips the call and gives an empty string.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the secure random generator failed");
  return out;
}

std::string random_token() { return base64url(random_bytes(32)); }

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  // Standard base64 with padding first (4 characters for every 3 bytes begun, plus the
  // terminating NUL OpenSSL writes), then the URL alphabet without the padding.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The returned length leaves out the NUL: 32 bytes need a 45-character buffer, 44 are written,
  // and dropping one "=" leaves 43.
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

std::string base64url(std::string_view bytes) {
  return base64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace talvira
