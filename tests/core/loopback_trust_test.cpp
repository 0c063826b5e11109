// The local service's CA is trusted for loopback hosts only, and only from a file that
// nobody else can change. (Real requests under that CA: tests/auth/local_service_test.cpp.)
#include "core/loopback_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/trusted_roots.h"
#include "local_service/user_certificate.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;

class LoopbackTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/talvira-loopback-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "talvira-local-service";
    auto made = local_service::load_or_make_user_certificate(folder_);
    ASSERT_TRUE(made) << made.error();
    identity_ = *made;
    ca_ = folder_ / local_service::kCaCertificateFile;
  }
  void TearDown() override {
    // The setting lives outside the fixture and would otherwise still name a deleted file in later
    // tests.
    set_loopback_ca_file(std::nullopt);
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path folder_;
  fs::path ca_;
  local_service::TlsIdentity identity_;
};

TEST_F(LoopbackTrust, TheCaIsAddedForLoopbackHostsOnly) {
  set_loopback_ca_file(ca_);
  struct Case {
    const char* host;
    bool added;
  } cases[] = {{"localhost", true},   {"127.0.0.1", true},        {"::1", true},
               {"[::1]", true},       {"api.talvira.com", false}, {"localhost.example.com", false},
               {"LOCALHOST.", false}, {"127.0.0.2", false},       {"", false}};
  const std::string builtin(trusted_roots_pem());
  for (const auto& c : cases) {
    EXPECT_EQ(adds_loopback_ca(c.host), c.added) << c.host;
    // The CA is added to the built-in roots, so a longer result means it is there.
    EXPECT_EQ(trusted_roots_for_host(c.host).size() > builtin.size(), c.added) << c.host;
  }
}

TEST_F(LoopbackTrust, AFileOthersCouldChangeIsNotTrusted) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"no file set", [&] { set_loopback_ca_file(std::nullopt); }},
      {"missing file", [&] { fs::remove(ca_); }},
      {"file writable by others", [&] { ::chmod(ca_.c_str(), 0666); }},
      {"file writable by the group", [&] { ::chmod(ca_.c_str(), 0664); }},
      {"folder writable by others", [&] { ::chmod(folder_.c_str(), 0777); }},
      {"a private key instead of a certificate", [&] { std::ofstream(ca_, std::ios::trunc) << identity_.private_key; }},
      {"a link to another file",
       [&] {
         // The link leads to the same good certificate in the same folder; being a link is the
         // only thing wrong with it.
         fs::rename(ca_, folder_ / "elsewhere.pem");
         fs::create_symlink(folder_ / "elsewhere.pem", ca_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh, well-kept CA file, trusted before it is spoiled.
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    // Clears what the previous case left behind, such as loose modes, a key in place of the
    // certificate or a link.
    fs::remove_all(folder_, ignored);
    auto made = local_service::load_or_make_user_certificate(folder_);
    ASSERT_TRUE(made) << made.error();
    // Needed in each round, since the first case unsets the path.
    set_loopback_ca_file(ca_);
    ASSERT_TRUE(adds_loopback_ca("localhost"));
    // The path is already set and accepted here, so the refusals below require the file to be
    // checked again on later calls, not just when it is set.
    c.spoil();
    EXPECT_FALSE(adds_loopback_ca("localhost"));
    // A refused CA leaves exactly the built-in roots, not an empty list.
    EXPECT_EQ(trusted_roots_for_host("localhost"), std::string(trusted_roots_pem()));
  }
}

}  // namespace
}  // namespace talvira
