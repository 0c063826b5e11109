#include "core/crypto.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace talvira {
namespace {

TEST(CryptoTest, Base64UrlKnownValues) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},           {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}};
  for (const Case& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.in;
}

TEST(CryptoTest, Sha256AndTheS256ChallengeOfTheStandardExample) {
  // The PKCE example verifier and challenge.
  EXPECT_EQ(base64url(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CryptoTest, RandomTokensAndUuidsHaveTheirShapeAndDoNotRepeat) {
  std::regex token("[A-Za-z0-9_-]{43}");
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = random_token(), u = uuid_v4();
    EXPECT_TRUE(std::regex_match(t, token)) << t;
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    EXPECT_TRUE(seen.insert(t).second);
    EXPECT_TRUE(seen.insert(u).second);
  }
}

}  // namespace
}  // namespace talvira
