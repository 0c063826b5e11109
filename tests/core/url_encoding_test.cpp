/*
 * Compares form_encode with a table of exact results, including reserved marks, a whole URL and
 * bytes outside ASCII.
 */
#include "core/url_encoding.h"

#include <gtest/gtest.h>

namespace talvira {
namespace {

TEST(UrlEncoding, FormEncodingKeepsOnlyAlphanumericsAndFourMarks) {
  struct Case {
    std::string in, out;
  };
  // The NUL case passes length 3, as a plain literal would stop at "a".
  const Case cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~!'()+%", "%7E%21%27%28%29%2B%25"},
      {"http://127.0.0.1:5/callback?a=1&b", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback%3Fa%3D1%26b"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talvira
