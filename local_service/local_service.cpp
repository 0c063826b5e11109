#include "local_service/local_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "local_service/upgrade.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <list>
#include <string_view>
#include <thread>

namespace local_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Connections that have shown no credential yet: at most this many at once, a new one closing
// the oldest, each closed this long after it opened.
constexpr std::size_t kMostUnproven = 32;
constexpr auto kUnprovenTime = std::chrono::seconds(5);
// A request body without a credential (the sign-in's forms) and with one (a session request
// with a long vocabulary).
constexpr std::uint64_t kUnprovenBody = 64 * 1024;
constexpr std::uint64_t kProvenBody = 1024 * 1024;
// Each read and write on a connection with a credential.
constexpr auto kProvenWait = std::chrono::seconds(30);
// After an accept that failed (descriptors used up, a connection reset before it was taken),
// before the next.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// A request as the routes see it: header names in lower case.
Request to_request(const http::request<http::string_body>& req) {
  Request r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& field : req) {
    std::string name(field.name_string());
    // The cast to unsigned char matters: tolower is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent more than once keeps its last value.
    r.headers[name] = std::string(field.value());
  }
  return r;
}

}  // namespace

struct LocalService::Impl {
  // A connection's place among the unproven ones, from its accept until a request of it
  // carries a credential, it ends, or a newer one pushes it out (which closes it). Lives in
  // the connection's coroutine frame; touched on the service's thread only.
  class Unproven {
   public:
    Unproven(Impl& impl, beast::tcp_stream& stream)
        : impl_(impl), stream_(stream), deadline_(Clock::now() + kUnprovenTime) {
      if (impl_.unproven.size() >= kMostUnproven) impl_.close_oldest_unproven();
      place_ = impl_.unproven.insert(impl_.unproven.end(), this);
    }
    ~Unproven() { proven(); }
    Unproven(const Unproven&) = delete;
    Unproven& operator=(const Unproven&) = delete;

    bool waiting() const { return place_.has_value(); }
    void proven() {
      if (place_) impl_.unproven.erase(*place_);
      place_.reset();
    }
    // The time the next read or write has: what is left of the unproven time, or a proven
    // connection's wait.
    void limit_next() {
      if (waiting()) stream_.expires_at(deadline_);
      else stream_.expires_after(kProvenWait);
    }
    // Closes the connection at once, so its descriptor is free before its coroutine ends.
    void push_out() {
      place_.reset();
      stream_.close();
    }

   private:
    Impl& impl_;
    beast::tcp_stream& stream_;
    const Clock::time_point deadline_;
    std::optional<std::list<Unproven*>::iterator> place_;
  };

  // Oldest first; the service's thread only. Declared before `io`, whose end destroys the
  // connections' suspended frames, which leave it.
  std::list<Unproven*> unproven;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::acceptor> page_acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  std::uint16_t page_port = 0;
  mutable std::mutex mutex;
  std::map<std::string, Handler> routes;
  Handler unknown;
  std::map<std::string, UpgradeHandler> upgrades;  // by path prefix
  std::vector<Request> log;
  bool keep_log = false;
  std::function<bool(const Request&)> authorized;  // under `mutex`

  bool close_oldest_unproven() {
    if (unproven.empty()) return false;
    Unproven* oldest = unproven.front();
    unproven.pop_front();
    oldest->push_out();
    return true;
  }

  // Whether the request's head carries a credential; without an authorizer, any request.
  bool proves(const Request& head) {
    std::function<bool(const Request&)> check;
    {
      std::lock_guard lock(mutex);
      check = authorized;
    }
    return !check || check(head);
  }

  Response dispatch(const Request& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (keep_log) log.push_back(request);
      auto it = routes.find(request.method + " " + path);
      if (it == routes.end() && path.find('/', 1) != std::string::npos) {
        it = routes.find(request.method + " " + path.substr(0, path.rfind('/')) + "/*");
      }
      if (it != routes.end()) handler = it->second;
      else handler = unknown;
    }
    // Runs a copy after the lock is released, so a handler may itself add routes or read the log,
    // and one that is replaced meanwhile stays alive until it returns.
    if (handler) return handler(request);
    return Response{404, "application/json", R"({"error":"not_found"})", {}};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    Unproven unproven(*this, stream.next_layer());
    try {
      unproven.limit_next();
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kProvenBody);
        unproven.limit_next();
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
        if (unproven.waiting()) {
          if (proves(to_request(parser.get()))) {
            unproven.proven();
          } else {
            // A body without a credential is small; a longer one is not read at all.
            if (parser.content_length().value_or(0) > kUnprovenBody) break;
            parser.body_limit(kUnprovenBody);
          }
        }
        unproven.limit_next();
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        http::request<http::string_body>& req = parser.get();
        Request r = to_request(req);
        if (beast::websocket::is_upgrade(req)) {
          // A WebSocket upgrade goes to the handler for its path; it owns the stream from here.
          UpgradeHandler upgrade;
          {
            std::lock_guard lock(mutex);
            if (keep_log) log.push_back(r);
            for (const auto& [prefix, handler] : upgrades) {
              if (r.target.starts_with(prefix)) upgrade = handler;
            }
          }
          if (upgrade) {
            // The stream keeps its own time from here; a refusal has what is left of the unproven time.
            if (unproven.waiting()) unproven.limit_next();
            else stream.next_layer().expires_never();
            co_await upgrade(stream, req);
            co_return;
          }
        }
        Response out = dispatch(r);
        if (out.status == 0) break;  // a scripted request that gets no answer at all
        if (out.delay.count() > 0) {
          asio::steady_timer wait(co_await asio::this_coro::executor, out.delay);
          co_await wait.async_wait(asio::use_awaitable);
        }
        unproven.limit_next();
        if (out.raw) {
          co_await asio::async_write(stream, asio::buffer(*out.raw), asio::use_awaitable);
          break;
        }
        http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
        res.set(http::field::content_type, out.content_type);
        for (const auto& [k, v] : out.headers) res.set(k, v);
        res.body() = std::move(out.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!res.keep_alive()) break;
      }
      co_await stream.async_shutdown(asio::use_awaitable);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a connection that breaks off is simply over
    }
  }

  // The plain-HTTP side: one GET of a browser page per connection; nothing else is served
  // there, so the API and the stream are reachable over TLS only.
  asio::awaitable<void> serve_page(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // A browser's page request carries no credential: the connection stays unproven.
    Unproven unproven(*this, stream);
    try {
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kUnprovenBody);
      unproven.limit_next();
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      http::request<http::string_body>& req = parser.get();
      Request r = to_request(req);
      const std::string path = r.target.substr(0, r.target.find('?'));
      // Only a request for this very page on loopback: a page of another name (a rebinding
      // attack from a web page) is not answered.
      const std::string port_text = ":" + std::to_string(page_port);
      const auto host = r.headers.find("host");
      const bool own_host = host != r.headers.end() &&
                            (host->second == "127.0.0.1" + port_text || host->second == "localhost" + port_text);
      Response out = !own_host ? Response{400, "text/plain; charset=utf-8", "Bad host.\n", {}}
                     : r.method == "GET" && path == "/desktop/oauth/authorize"
                         ? dispatch(r)
                         : Response{404, "text/plain; charset=utf-8", "Not found.\n", {}};
      http::response<http::string_body> res{static_cast<http::status>(out.status ? out.status : 404), req.version()};
      res.set(http::field::content_type, out.content_type);
      res.set(http::field::cache_control, "no-store");
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(false);
      res.prepare_payload();
      unproven.limit_next();
      co_await http::async_write(stream, res, asio::use_awaitable);
      stream.socket().shutdown(tcp::socket::shutdown_both);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a connection that breaks off is simply over
    }
  }

  template <class Serve>
  asio::awaitable<void> accept_loop(tcp::acceptor& from, Serve serve_one) {
    asio::steady_timer pause(io);
    for (;;) {
      auto [ec, socket] = co_await from.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !from.is_open()) co_return;
      if (ec) {
        // A failed accept is passing: the service goes on listening. Out of descriptors or
        // memory, the oldest connection without a credential makes room at once; with none to
        // close, the next try waits a little.
        const bool out_of_room = ec == asio::error::no_descriptors ||
                                 ec == boost::system::errc::too_many_files_open_in_system ||
                                 ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
        if (out_of_room && close_oldest_unproven()) continue;
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Answers and stream messages are small and go out at once: with Nagle's algorithm a
      // "ready" written right after the upgrade's answer waited for the client's delayed
      // acknowledgement (40 ms on Linux) before it left.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, (this->*serve_one)(std::move(socket)), asio::detached);
    }
  }
};

LocalService::LocalService(const TlsIdentity& identity) : LocalService(identity, false) {}

// Loads the certificate chain and key up front; both calls throw if OpenSSL rejects them, so no
// port is opened with an unusable identity.
LocalService::LocalService(const TlsIdentity& identity, bool keep_requests) : impl_(std::make_unique<Impl>()) {
  impl_->keep_log = keep_requests;
  impl_->tls.use_certificate_chain(asio::buffer(identity.certificate_chain));
  impl_->tls.use_private_key(asio::buffer(identity.private_key), asio::ssl::context::pem);
}

// Destroying a std::thread that is still joinable would terminate the program, so the thread is
// joined first.
LocalService::~LocalService() { stop(); }

std::uint16_t LocalService::start(std::uint16_t port) {
  impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A connection is handed over only once it has sent something (or after a few seconds):
  // a flood of silent connections waits in the kernel instead of taking the service's files
  // and the places of connections that are under way.
  const int defer_seconds = 3;
  ::setsockopt(impl_->acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(*impl_->acceptor, &Impl::serve), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
  return impl_->port;
}

std::uint16_t LocalService::start_page(std::uint16_t port) {
  // Served once start() runs the service's thread, which alone touches it from then on.
  impl_->page_acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->page_port = impl_->page_acceptor->local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(*impl_->page_acceptor, &Impl::serve_page), asio::detached);
  return impl_->page_port;
}

// Without a running thread there is nothing to do, so a second call, or the destructor after an
// explicit stop, is harmless. The acceptors are closed after the join, when no other thread uses
// them.
void LocalService::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
  // A stopped service refuses connections, as a service that is down would.
  boost::system::error_code ignored;
  if (impl_->acceptor) impl_->acceptor->close(ignored);
  if (impl_->page_acceptor) impl_->page_acceptor->close(ignored);
}

std::uint16_t LocalService::port() const { return impl_->port; }

std::string LocalService::base_url() const { return "https://localhost:" + std::to_string(impl_->port); }

std::string LocalService::page_base_url() const {
  return impl_->page_port ? "http://127.0.0.1:" + std::to_string(impl_->page_port) : std::string();
}

void LocalService::authorize_with(std::function<bool(const Request&)> authorized) {
  std::lock_guard lock(impl_->mutex);
  impl_->authorized = std::move(authorized);
}

void LocalService::route(const std::string& method, const std::string& path, Handler handler) {
  // The key has the same form that dispatch builds, method, one space, path; a second call with
  // the same pair replaces the handler.
  std::lock_guard lock(impl_->mutex);
  impl_->routes[method + " " + path] = std::move(handler);
}

void LocalService::route_unknown(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->unknown = std::move(handler);
}

void route_upgrade(LocalService& service, const std::string& path_prefix, UpgradeHandler handler) {
  std::lock_guard lock(service.impl().mutex);
  service.impl().upgrades[path_prefix] = std::move(handler);
}

std::vector<Request> LocalService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // The copy is made before the lock is released, so the caller can read it while new requests are
  // being logged.
  return impl_->log;
}

void LocalService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace local_service
