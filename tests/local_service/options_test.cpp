/*
 * Checks how command-line arguments become service options, through two tables of cases. The first
 * covers accepted arguments and the ports that result; the second pairs each refused command line
 * with its exact error text, so rewording a message means changing its row here.
 */
#include "local_service/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace local_service {
namespace {

// Takes a vector so that cases can be written as brace lists. The arguments start at the first
// option, without the program's name.
std::expected<ServiceOptions, std::string> parse(std::vector<const char*> args) { return parse_options(args); }

TEST(ServiceOptions, ValuesComeAfterASpaceOrAnEqualsSign) {
  struct Case {
    std::vector<const char*> args;
    std::uint16_t port, page_port;
  };
  // The page port, unless given, is the one after the main port: 47913 gives 47914. Port 0 gives
  // 0, and so does 65535, which has no successor in 16 bits. A given page port wins, even 0: with
  // port 7 the result is 0, not 8.
  const Case cases[] = {
      {{}, 47913, 47914},
      {{"--port", "0"}, 0, 0},
      {{"--port=0"}, 0, 0},
      {{"--port=8080", "--page-port", "9"}, 8080, 9},
      {{"--port", "65535"}, 65535, 0},
      {{"--page-port=0", "--port=7"}, 7, 0},
  };
  for (const Case& c : cases) {
    auto options = parse(c.args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(page_port(*options), c.page_port);
  }
  // Mixes both ways of giving a value with bare flags. 95 is the longest timeout accepted, and -h
  // sets a flag without making the parse fail.
  auto every =
      parse({"--engine=http", "--http-url", "http://127.0.0.1:1/x", "--http-model=m", "--http-timeout=95",
             "--http-key-env", "KEY", "--model=/m", "--certificate-folder=/c", "--no-spoken-punctuation", "-h"});
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ(every->engine, "http");
  EXPECT_EQ(every->http.url, "http://127.0.0.1:1/x");
  EXPECT_EQ(every->http.model, "m");
  EXPECT_EQ(every->http.timeout, std::chrono::seconds(95));
  EXPECT_EQ(every->key_variable, "KEY");
  EXPECT_EQ(every->model, "/m");
  EXPECT_EQ(every->certificate_folder, "/c");
  EXPECT_FALSE(every->spoken_punctuation);
  EXPECT_TRUE(every->help);
  // A value that looks like an option is still the value.
  auto dashed = parse({"--model", "--port"});
  ASSERT_TRUE(dashed) << dashed.error();
  EXPECT_EQ(dashed->model, "--port");
}

TEST(ServiceOptions, RefusalsNameTheArgumentAsTyped) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  // An empty value ("--port=") is refused differently from a missing one. Shortened names are not
  // matched to the full option, a flag takes no value, and "--" does not end the options.
  const Case cases[] = {
      {{"--port"}, "--port needs a value."},
      {{"--port="}, "--port needs a whole number up to 65535, not \"\"."},
      {{"--port=65536"}, "--port needs a whole number up to 65535, not \"65536\"."},
      {{"--page-port", "-1"}, "--page-port needs a whole number up to 65535, not \"-1\"."},
      {{"--http-timeout=0"}, "--http-timeout needs a number of seconds from 1 to 95."},
      {{"--certificate-folder="}, "--certificate-folder needs a folder."},
      {{"--engine=kaldi"}, "Unknown engine \"kaldi\" (choose pocketsphinx, whisper, http or scripted)."},
      {{"--verbose"}, "Unknown option \"--verbose\" (see --help)."},
      {{"--po", "1"}, "Unknown option \"--po\" (see --help)."},
      {{"--po=1"}, "Unknown option \"--po=1\" (see --help)."},
      {{"--eng"}, "Unknown option \"--eng\" (see --help)."},
      {{"--help=yes"}, "Unknown option \"--help=yes\" (see --help)."},
      {{"-hh"}, "Unknown option \"-hh\" (see --help)."},
      {{"-x"}, "Unknown option \"-x\" (see --help)."},
      {{"--"}, "Unknown option \"--\" (see --help)."},
      {{"--port", "1", "extra"}, "Unknown option \"extra\" (see --help)."},
      {{""}, "Unknown option \"\" (see --help)."},
  };
  for (const Case& c : cases) {
    auto options = parse(c.args);
    // Stops here on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error(), c.error);
  }
}

}  // namespace
}  // namespace local_service
