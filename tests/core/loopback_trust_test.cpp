// The local service's CA is trusted for loopback hosts only, only from a file that nobody
// else can change, and a connection it vouches for follows no redirect; checked on the
// roots themselves and on real HTTPS requests to a service presenting that CA's
// certificate.
#include "core/loopback_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/http_client.h"
#include "core/runtime.h"
#include "core/trusted_roots.h"
#include "local_service/devservice.h"
#include "local_service/user_certificate.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;

class LoopbackTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvira-loopback-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "talvira-local-service";
    auto made = devservice::load_or_make_user_certificate(folder_);
    ASSERT_TRUE(made) << made.error();
    identity_ = *made;
    ca_ = folder_ / devservice::kCaCertificateFile;
  }
  void TearDown() override {
    set_loopback_ca_file(std::nullopt);
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  // One GET through the process's HTTP client.
  HttpResponse get(const std::string& url) {
    auto promise = std::make_shared<std::promise<HttpResponse>>();
    auto future = promise->get_future();
    runtime_.spawn([](std::string url, std::shared_ptr<std::promise<HttpResponse>> done) -> Task<void> {
      HttpRequest request;
      request.url = std::move(url);
      done->set_value(co_await http_client().send(std::move(request)));
    }(url, promise));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  Runtime runtime_;
  fs::path root_;
  fs::path folder_;
  fs::path ca_;
  devservice::TlsIdentity identity_;
};

TEST_F(LoopbackTrust, TheCaIsAddedForLoopbackHostsOnly) {
  set_loopback_ca_file(ca_);
  struct Case {
    const char* host;
    bool added;
  } cases[] = {{"localhost", true},        {"127.0.0.1", true},      {"::1", true},
               {"[::1]", true},            {"api.talvira.com", false}, {"localhost.example.com", false},
               {"LOCALHOST.", false},      {"127.0.0.2", false},     {"", false}};
  const std::string builtin(trusted_roots_pem());
  for (const auto& c : cases) {
    EXPECT_EQ(adds_loopback_ca(c.host), c.added) << c.host;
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
      {"a private key instead of a certificate",
       [&] { std::ofstream(ca_, std::ios::trunc) << identity_.private_key; }},
      {"a link to another file",
       [&] {
         fs::rename(ca_, folder_ / "elsewhere.pem");
         fs::create_symlink(folder_ / "elsewhere.pem", ca_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh, well-kept CA file, trusted before it is spoiled.
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
    auto made = devservice::load_or_make_user_certificate(folder_);
    ASSERT_TRUE(made) << made.error();
    set_loopback_ca_file(ca_);
    ASSERT_TRUE(adds_loopback_ca("localhost"));
    c.spoil();
    EXPECT_FALSE(adds_loopback_ca("localhost"));
    EXPECT_EQ(trusted_roots_for_host("localhost"), std::string(trusted_roots_pem()));
  }
}

TEST_F(LoopbackTrust, RequestsReachTheLocalServiceThroughItsCaAndFollowNoRedirect) {
  devservice::DevService service(identity_);
  const std::string port = std::to_string(service.start());
  service.route("GET", "/desktop/quota", [](const devservice::Request&) {
    return devservice::Response{200, "application/json", "{}", {}};
  });
  service.route("GET", "/moved", [&](const devservice::Request&) {
    return devservice::Response{302, "text/plain", "", {{"Location", "https://localhost:" + port + "/desktop/quota"}}};
  });

  // Without the CA the certificate is unknown.
  EXPECT_EQ(get("https://localhost:" + port + "/desktop/quota").outcome, HttpResponse::Outcome::NotSent);

  set_loopback_ca_file(ca_);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    HttpResponse answer = get(std::string("https://") + host + ":" + port + "/desktop/quota");
    EXPECT_EQ(answer.outcome, HttpResponse::Outcome::Complete) << host;
    EXPECT_EQ(answer.status, 200) << host;
  }
  HttpResponse moved = get("https://localhost:" + port + "/moved");
  EXPECT_EQ(moved.outcome, HttpResponse::Outcome::Complete);
  EXPECT_EQ(moved.status, 302) << "a redirect is not followed under the local CA";
  service.stop();
}

}  // namespace
}  // namespace talvira
