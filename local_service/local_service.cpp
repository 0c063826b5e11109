#include "local_service/local_service.h"

#include "local_service/upgrade.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>
#include <thread>

namespace local_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request as the routes see it: header names in lower case.
Request to_request(const http::request<http::string_body>& req) {
  Request r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(field.value());
  }
  return r;
}

}  // namespace

struct LocalService::Impl {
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
    if (handler) return handler(request);
    return Response{404, "application/json", R"({"error":"not_found"})", {}};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    try {
      stream.next_layer().expires_after(std::chrono::seconds(30));
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        stream.next_layer().expires_after(std::chrono::seconds(30));
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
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
            stream.next_layer().expires_never();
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
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      stream.expires_after(std::chrono::seconds(30));
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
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
      co_await http::async_write(stream, res, asio::use_awaitable);
      stream.socket().shutdown(tcp::socket::shutdown_both);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a connection that breaks off is simply over
    }
  }

  template <class Serve>
  asio::awaitable<void> accept_loop(tcp::acceptor& from, Serve serve_one) {
    for (;;) {
      auto [ec, socket] = co_await from.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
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

LocalService::LocalService(const TlsIdentity& identity, bool keep_requests) : impl_(std::make_unique<Impl>()) {
  impl_->keep_log = keep_requests;
  impl_->tls.use_certificate_chain(asio::buffer(identity.certificate_chain));
  impl_->tls.use_private_key(asio::buffer(identity.private_key), asio::ssl::context::pem);
}

LocalService::~LocalService() { stop(); }

std::uint16_t LocalService::start(std::uint16_t port) {
  impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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

void LocalService::route(const std::string& method, const std::string& path, Handler handler) {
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
  return impl_->log;
}

void LocalService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace local_service
