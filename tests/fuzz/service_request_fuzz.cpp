// The local service's request handling under any bytes a client can send after the TLS
// handshake: one or more requests, good or broken, for every route it serves. Whatever
// arrives, the service answers or hangs up in good time, and keeps serving well-formed
// requests afterwards.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_target.h"
#include "local_service/dictations.h"
#include "local_service/engines/scripted.h"
#include "local_service/local_service.h"
#include "local_service/oauth.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Service {
  Service()
      : dictations(service, script, engine, [this](const local_service::Request& r) { return account.authorized(r); }) {
    install_account_routes(service, account);
    port = service.start();
  }
  // The program's kind of service, which keeps no request (a log would grow with every input).
  local_service::LocalService service{local_service::development_identity()};
  local_service::Accounts account;
  local_service::DictationScript script;
  local_service::ScriptedEngine engine;
  local_service::Dictations dictations;
  std::uint16_t port = 0;
};

Service& service() {
  static Service* made = new Service;  // lives until the process ends
  return *made;
}

// Sends `bytes` on a new TLS connection, ends the sending side and reads until the
// service closes. Answers what was read, or nothing when the service did not finish in time.
std::optional<std::string> exchange(std::string_view bytes) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);  // the service's own certificate is not what is tested
  asio::ssl::stream<tcp::socket> stream(io, tls);
  std::string answer;
  bool finished = false;
  char buffer[8192];
  std::function<void()> read_more = [&] {
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      answer.append(buffer, n);
      if (ec) finished = true;
      else read_more();
    });
  };
  stream.lowest_layer().async_connect({asio::ip::make_address("127.0.0.1"), service().port}, [&](auto ec) {
    FUZZ_CHECK(!ec);
    stream.async_handshake(asio::ssl::stream_base::client, [&](auto handshake_error) {
      FUZZ_CHECK(!handshake_error);
      asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), [&](auto, std::size_t) {
        boost::system::error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
      });
      read_more();
    });
  });
  io.run_for(20s);
  if (!finished) return std::nullopt;
  return answer;
}

void check_still_serving() {
  auto answer = exchange("GET /desktop/quota HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  FUZZ_CHECK(answer && answer->starts_with("HTTP/1.1 401 "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned inputs = 0;
  if (inputs++ % 16 == 0) check_still_serving();
  // The service's own read limit (30 s) never comes into it: the client has ended its
  // side, so every request is complete or broken at once.
  auto answer = exchange(talvira::fuzz::as_text(data, size));
  FUZZ_CHECK(answer.has_value());
  if (!answer->empty()) FUZZ_CHECK(answer->starts_with("HTTP/1.1 ") || answer->starts_with("HTTP/1.0 "));
  return 0;
}
