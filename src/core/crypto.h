#pragma once
// Random values and digests for the sign-in, from OpenSSL's cryptographically secure
// generator. Shared with the local service, so OpenSSL only.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvira {

// 32 bytes from the secure generator in unpadded base64url: 43 characters.
std::string random_token();

// `count` bytes from the secure generator. Throws std::runtime_error when the generator
// cannot deliver, which OpenSSL reports only when it has no entropy source at all.
std::string random_bytes(std::size_t count);

std::array<std::uint8_t, 32> sha256(std::string_view data);

// Base64url ("A"-"Z", "a"-"z", "0"-"9", "-", "_") without padding.
std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view bytes);

}  // namespace talvira
