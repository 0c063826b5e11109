// The installed service's own certificate: made once in a private folder, reused on every
// later start, a server certificate that a client trusting only that CA accepts for
// localhost and 127.0.0.1 (and nothing else), and a refusal in one sentence when the folder
// or a key is open to other users.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "local_service/pairing_secret.h"
#include "local_service/user_certificate.h"

namespace talvira::testing {
namespace {

namespace fs = std::filesystem;
using local_service::load_or_make_user_certificate;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up only
// when the text is compared with something.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the permission bits with the file type masked off, so results compare directly with values
// such as 0600. It uses lstat, so a symbolic link reports its own mode and not that of the file it
// leads to.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads the first certificate in the text, or gives null if there is none. The BIO reads straight
// from `pem` without copying it, which is fine because it is freed before returning. The caller
// owns the result and must free it with X509_free.
X509* certificate_from(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificate;
}

// Whether a client that trusts only `ca_pem` accepts `server_pem` for `host` (a name or an
// IP address), as a TLS client checking a server would.
bool accepted_for(const std::string& ca_pem, const std::string& server_pem, const std::string& host) {
  X509* ca = certificate_from(ca_pem);
  X509* server = certificate_from(server_pem);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so `ca` still has to be freed separately below.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // The null argument means no intermediate certificates are offered: the server certificate must
  // chain directly to the CA in the store.
  X509_STORE_CTX_init(context, store, server, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  // The call can also return a negative value on an internal error, so only exactly 1 counts as
  // accepted.
  const bool ok = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  X509_free(server);
  X509_free(ca);
  return ok;
}

// Gives each test its own temporary root, so no certificate from one test is found by another.
class UserCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/talvira-certificate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Neither "data" nor the folder under it exists yet, so the first call in a test also has to
    // create the parents.
    folder_ = root_ / "data" / "talvira-local-service";
  }
  void TearDown() override {
    std::error_code ignored;
    // A test may leave the folder with other permissions, so the owner's rights are restored
    // before deleting. Errors are ignored because the folder may never have been made.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(UserCertificate, IsMadeOnceInAPrivateFolderAndReused) {
  ::umask(022);  // the usual umask: the service must not rely on it for its keys
  auto first = load_or_make_user_certificate(folder_);
  ASSERT_TRUE(first) << first.error();
  // Under umask 022, default creation would leave a folder at 0755 and files at 0644, so these
  // checks show that the modes are set deliberately.
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(folder_ / "ca.key"), 0600u);
  EXPECT_EQ(mode_of(folder_ / "server.key"), 0600u);
  EXPECT_EQ(read_text(folder_ / "server.pem"), first->certificate_chain);
  EXPECT_EQ(read_text(folder_ / "server.key"), first->private_key);
  const std::string ca = read_text(folder_ / "ca.pem");

  // ECDSA on P-256, for the loopback names only.
  X509* server = certificate_from(first->certificate_chain);
  ASSERT_NE(server, nullptr);
  // The key is borrowed from `server` and must not be freed. It is valid only while the
  // certificate lives, so the certificate is freed after the group name has been read.
  EVP_PKEY* key = X509_get0_pubkey(server);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  X509_free(server);

  auto second = load_or_make_user_certificate(folder_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->certificate_chain, first->certificate_chain);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(read_text(folder_ / "ca.pem"), ca);
  EXPECT_FALSE(fs::exists(folder_ / "server.key.new"));
}

TEST_F(UserCertificate, IsTrustedThroughItsCaForTheLoopbackNamesOnly) {
  auto identity = load_or_make_user_certificate(folder_);
  ASSERT_TRUE(identity) << identity.error();
  const std::string ca = read_text(folder_ / "ca.pem");
  struct Case {
    const char* host;
    bool accepted;
  } cases[] = {{"localhost", true},
               {"127.0.0.1", true},
               {"api.talvira.com", false},
               {"127.0.0.2", false},
               {"localhost.example.com", false},
               {"::1", false}};
  for (const auto& c : cases) EXPECT_EQ(accepted_for(ca, identity->certificate_chain, c.host), c.accepted) << c.host;

  // Another user's CA (another folder) does not vouch for this certificate.
  auto other = load_or_make_user_certificate(root_ / "other");
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(accepted_for(read_text(root_ / "other" / "ca.pem"), identity->certificate_chain, "localhost"));
}

TEST_F(UserCertificate, ABrokenOrMismatchedSetIsMadeAfresh) {
  auto first = load_or_make_user_certificate(folder_);
  ASSERT_TRUE(first) << first.error();
  // Losing one file makes the whole set unusable: the surviving private key must not come back,
  // and the CA on disk afterwards must be the one that vouches for the new certificate.
  fs::remove(folder_ / "server.pem");
  auto second = load_or_make_user_certificate(folder_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->private_key, first->private_key);
  EXPECT_TRUE(accepted_for(read_text(folder_ / "ca.pem"), second->certificate_chain, "localhost"));
}

TEST_F(UserCertificate, RefusesFilesOtherUsersCouldRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string named;  // the file the sentence names
  } cases[] = {
      {"server key readable by all", [](const fs::path& f) { chmod((f / "server.key").c_str(), 0644); }, "server.key"},
      {"CA key readable by the group", [](const fs::path& f) { chmod((f / "ca.key").c_str(), 0640); }, "ca.key"},
      {"folder open to others", [](const fs::path& f) { chmod(f.c_str(), 0755); }, ""},
      {"key replaced by a link",
       [](const fs::path& f) {
         // The rename keeps the key's contents and its private mode, so the fact that server.key
         // is now a link is the only thing left to refuse.
         fs::rename(f / "server.key", f / "elsewhere.key");
         fs::create_symlink(f / "elsewhere.key", f / "server.key");
       },
       "server.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Each case starts from a newly made set, so the damage done by the previous one cannot cause
    // this refusal.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
    auto made = load_or_make_user_certificate(folder_);
    ASSERT_TRUE(made) << made.error();
    const std::string ca = read_text(folder_ / "ca.pem");
    c.spoil(folder_);

    auto refused = load_or_make_user_certificate(folder_);
    ASSERT_FALSE(refused);
    const fs::path named = c.named.empty() ? folder_ : folder_ / c.named;
    // The space after the path makes the match exact: when the folder itself is at fault, a
    // sentence naming a file inside it has a slash there and fails.
    EXPECT_TRUE(refused.error().starts_with(named.string() + " ")) << refused.error();
    EXPECT_EQ(refused.error().find('\n'), std::string::npos);
    EXPECT_TRUE(refused.error().ends_with(".")) << refused.error();
    EXPECT_EQ(read_text(folder_ / "ca.pem"), ca) << "nothing is replaced";
  }
}

TEST_F(UserCertificate, TwoStartsAtOnceOnAnEmptyFolderMakeOneIdentity) {
  // How two processes interleave varies from run to run, so the race is repeated to give different
  // orders a chance to occur.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    // Two processes, as two services started together would be; each makes the pair and the
    // pairing secret, or finds the other's.
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      // The child reports through its exit status and leaves with _exit, which skips the test
      // framework's cleanup. Otherwise it could run the fixture's TearDown and delete the folder
      // its sibling and parent are using.
      if (child == 0) {
        const bool made = load_or_make_user_certificate(folder_).has_value() &&
                          local_service::load_or_make_pairing_secret(folder_).has_value();
        ::_exit(made ? 0 : 1);
      }
    }
    // Both children are waited for before anything in the folder is examined, so the checks see
    // the final state.
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A CA from one process beside a server certificate from the other would fail here, even
    // though both files are well formed.
    EXPECT_TRUE(accepted_for(read_text(folder_ / "ca.pem"), read_text(folder_ / "server.pem"), "localhost"));
    auto kept = load_or_make_user_certificate(folder_);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->certificate_chain, read_text(folder_ / "server.pem")) << "the pair in the folder is the one in use";
    EXPECT_EQ(mode_of(folder_ / "pairing-secret"), 0600u);
    for (const auto& entry : fs::directory_iterator(folder_)) {
      EXPECT_EQ(entry.path().string().find(".new"), std::string::npos) << "left behind: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace talvira::testing
