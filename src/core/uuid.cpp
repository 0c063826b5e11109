/*
 * Draws 16 random bytes, overwrites six of their bits with the version and variant marks, and
 * writes them as hex.
 */
#include "core/uuid.h"

#include "core/crypto.h"

namespace talvira {

std::string uuid_v4() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[(static_cast<unsigned char>(bytes[i]) >> 4) & 0xf];
    id += kHex[static_cast<unsigned char>(bytes[i]) & 0xf];
  }
  return id;
}

}  // namespace talvira
