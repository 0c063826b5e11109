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
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

}  // namespace talvira
