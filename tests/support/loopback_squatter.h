/*
 * Creates a short-lived certificate in memory and serves TLS handshakes with it from a background
 * thread. One coroutine accepts connections and starts another for each handshake, all on the same
 * io_context, so the count of connections is the only value shared with the test's thread while it
 * runs. The destructor stops the context and joins the thread.
 */
#pragma once
// Another program holding a port on this computer's loopback: it completes TLS with a
// certificate for "localhost" that no root the app trusts signed, and then says nothing.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace talvira::testing {

// A certificate and key for "localhost", valid now, signed by itself.
inline std::pair<std::string, std::string> self_signed_localhost() {
  // The data pointer refers to memory owned by the BIO, so it is copied into a string before the
  // BIO is freed.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    write(out.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to an hour ahead, so the clock is well inside the range.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Copies the subject as it stands, so the name must be complete by now. Equal subject and issuer
  // make the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert.get(), names, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(names);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {pem([&](BIO* out) { PEM_write_bio_X509(out, cert.get()); }),
          pem([&](BIO* out) { PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

class LoopbackSquatter {
 public:
  // Listens on `address` ("127.0.0.1" or "::1") at `port` (0 picks a free one).
  explicit LoopbackSquatter(const std::string& address, std::uint16_t port = 0)
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::make_address(address), port}) {
    const auto [cert, key] = self_signed_localhost();
    tls_.use_certificate_chain(boost::asio::buffer(cert.data(), cert.size()));
    tls_.use_private_key(boost::asio::buffer(key.data(), key.size()), boost::asio::ssl::context::pem);
    // Only queues the coroutine; it starts once the thread runs the context. The acceptor already
    // listens, so a client may connect as soon as the constructor returns.
    boost::asio::co_spawn(io_, accept_all(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes `run` return even with handshakes pending. The join must come before the
  // members that the thread uses are destroyed.
  ~LoopbackSquatter() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  boost::asio::awaitable<void> accept_all() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      // Counted before the handshake, so a client that rejects the certificate counts too.
      connections_ += 1;
      boost::asio::co_spawn(io_, handshake(std::move(socket)), boost::asio::detached);
    }
  }
  // The stream belongs to this coroutine, so the connection closes when the handshake ends,
  // whether it succeeded or not. The error is dropped because a client refusing the certificate is
  // expected.
  boost::asio::awaitable<void> handshake(Socket socket) {
    auto stream = std::make_shared<boost::asio::ssl::stream<Socket>>(std::move(socket), tls_);
    (void)co_await stream->async_handshake(boost::asio::ssl::stream_base::server,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace talvira::testing
