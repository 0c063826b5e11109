#pragma once
// Network faults the local service cannot script itself, made by a TCP listener on
// loopback that sits between the client and the service. It passes bytes through
// unchanged (TLS included), so the client still talks to the real service behind it.
// Lives on its own thread from construction to destruction; `set` may be called from any
// thread and applies to connections accepted afterwards.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace talvira::testing {

class FaultListener {
 public:
  enum class Mode {
    Forward,     // a plain pass-through
    Stall,       // accepts and reads, never answers: a TLS handshake that never completes
    ResetAfter,  // passes through, then resets both sides once the client has sent N bytes
  };

  explicit FaultListener(std::uint16_t upstream_port)
      : upstream_port_(upstream_port), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FaultListener() {
    io_.stop();
    thread_.join();
  }
  FaultListener(const FaultListener&) = delete;
  FaultListener& operator=(const FaultListener&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void set(Mode mode, std::size_t reset_after = 0) {
    reset_after_.store(reset_after);
    mode_.store(mode);
  }
  int resets() const { return resets_.load(); }

  // A loopback port nobody listens on: connecting to it is refused.
  static std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();  // closed again when `probe` goes
  }

 private:
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using Task = boost::asio::awaitable<T>;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  struct Link {
    explicit Link(tcp::socket c) : client(std::move(c)), upstream(client.get_executor()) {}
    tcp::socket client;
    tcp::socket upstream;
    std::size_t client_bytes = 0;
    bool reset = false;

    void reset_both() {
      if (reset) return;
      reset = true;
      boost::system::error_code ignored;
      client.set_option(tcp::socket::linger(true, 0), ignored);  // RST instead of FIN
      upstream.set_option(tcp::socket::linger(true, 0), ignored);
      client.close(ignored);
      upstream.close(ignored);
    }
  };

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      auto link = std::make_shared<Link>(std::move(socket));
      const Mode mode = mode_.load();
      if (mode == Mode::Stall) {
        boost::asio::co_spawn(io_, drain(link), boost::asio::detached);
        continue;
      }
      boost::asio::co_spawn(io_, open(link, mode == Mode::ResetAfter ? reset_after_.load() : SIZE_MAX),
                            boost::asio::detached);
    }
  }

  // Reads and forgets whatever the client sends until it gives up.
  static Task<void> drain(std::shared_ptr<Link> link) {
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await link->client.async_read_some(boost::asio::buffer(buffer), kTuple);
      if (ec) co_return;
    }
  }

  Task<void> open(std::shared_ptr<Link> link, std::size_t reset_after) {
    auto [ec] =
        co_await link->upstream.async_connect({boost::asio::ip::make_address("127.0.0.1"), upstream_port_}, kTuple);
    if (ec) co_return link->reset_both();
    boost::asio::co_spawn(io_, pump(link, /*from_client=*/true, reset_after), boost::asio::detached);
    boost::asio::co_spawn(io_, pump(link, /*from_client=*/false, reset_after), boost::asio::detached);
  }

  Task<void> pump(std::shared_ptr<Link> link, bool from_client, std::size_t reset_after) {
    tcp::socket& from = from_client ? link->client : link->upstream;
    tcp::socket& to = from_client ? link->upstream : link->client;
    char buffer[16384];
    for (;;) {
      auto [read_error, n] = co_await from.async_read_some(boost::asio::buffer(buffer), kTuple);
      if (read_error || link->reset) break;
      if (from_client) {
        link->client_bytes += n;
        if (link->client_bytes > reset_after) {
          resets_.fetch_add(1);
          co_return link->reset_both();
        }
      }
      auto [write_error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(buffer, n), kTuple);
      if (write_error || link->reset) break;
    }
    // One side ended: end the other the same way, as a router between them would.
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  const std::uint16_t upstream_port_;
  std::atomic<Mode> mode_{Mode::Forward};
  std::atomic<std::size_t> reset_after_{0};
  std::atomic<int> resets_{0};
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace talvira::testing
