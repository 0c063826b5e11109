/*
 * Turns text into form encoding and judges host names and header text, with three functions that
 * keep no state and do not call one another.
 */
#include "core/url_encoding.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace talvira {

std::string form_encode(std::string_view text) {
  static constexpr auto kKept =
      boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) + boost::urls::grammar::lut_chars("*-._");
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, kKept, options);
}

bool names_this_computer(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  // make_address takes IPv6 without brackets, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

bool is_one_line(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and be refused as a control
    // character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // At the last byte next is 0, so neither test below matches: C2 85 is refused, while C2 A0 or
    // a final C2 passes.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;  // U+0080 to U+009F
    if (c == 0xE2 && next == 0x80 && i + 2 < text.size()) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) return false;  // U+2028, U+2029
    }
  }
  return true;
}

}  // namespace talvira
