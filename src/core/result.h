#pragma once
// A failure the user can see travels as the exact sentence they will read.
#include <expected>
#include <string>

namespace talvira {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace talvira
