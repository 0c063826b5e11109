#include "core/crypto.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
  // 43 characters is the unpadded base64url length of 32 bytes.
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

// A forked process shares its parent's generator state unless the generator reseeds: two
// processes of the app (or the app and a helper it forks) must still never draw one id.
TEST(CryptoTest, AForkedProcessDrawsOtherUuidsThanItsParent) {
  (void)uuid_v4();  // the generator is set up before the fork
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string drawn = uuid_v4();
    const bool written = ::write(pipe_ends[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string mine = uuid_v4();
  std::string theirs(36, '\0');
  std::size_t got = 0;
  while (got < theirs.size()) {
    const ssize_t n = ::read(pipe_ends[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, theirs.size());
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace talvira
