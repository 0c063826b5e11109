#include "core/url_encoding.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace talvira {

std::string form_encode(std::string_view text) {
  static constexpr auto kKept = boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) +
                                  boost::urls::grammar::lut_chars("*-._");
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, kKept, options);
}

}  // namespace talvira
