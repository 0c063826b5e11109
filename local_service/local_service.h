#pragma once
// The dictation service on this computer: the Talvira service's protocol over HTTPS on
// loopback, and its sign-in page over plain HTTP. Runs as its own program (installed, or
// beside the app with `make run`) and in-process in the tests, which script its routes and
// read the requests it received.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_service/user_certificate.h"

namespace local_service {

struct Request {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
  // Waits this long before answering (other connections are served meanwhile).
  std::chrono::milliseconds delay{0};
  // When set, these bytes are written as they are instead of a formed response, and the
  // connection is closed (truncated bodies, broken heads).
  std::optional<std::string> raw;
};

using Handler = std::function<Response(const Request&)>;

class LocalService {
 public:
  // The program's: presents `identity` (its own certificate, or the build's development one)
  // and keeps nothing of the requests it serves (they carry sign-ins and dictated audio).
  explicit LocalService(const TlsIdentity& identity);
  // The tests' in-process service: presents the build's development certificate and keeps
  // every request for the test to read (requests()).
  LocalService();
  ~LocalService();

  // Listens on 127.0.0.1:port (0 picks a free port); returns the port.
  std::uint16_t start(std::uint16_t port = 0);
  // Also serves the pages a browser opens (GET /desktop/oauth/authorize) over plain HTTP on
  // 127.0.0.1:port, so no browser shows a warning about a certificate it does not know.
  // Call before start(); returns the port.
  std::uint16_t start_page(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;       // "https://localhost:<port>"
  std::string page_base_url() const;  // "http://127.0.0.1:<page port>"; empty before start_page

  // Tells a request that carries a credential this service issued. Until one of its requests
  // does, a connection is unproven: at most 32 such connections are open at once (a new one
  // closes the oldest), each for at most 5 s from its opening, with bodies of at most 64 KiB,
  // so no flood of connections from any account of this computer, nor a slow or silent
  // client, can use up the service's descriptors or memory. Without an authorizer (the
  // tests' scripted service) a connection is proven by its first request.
  void authorize_with(std::function<bool(const Request&)> authorized);

  // A handler for "METHOD /path" (the query is not part of the key); replaces the default.
  // A path ending in "/*" serves every path below it that has no route of its own.
  void route(const std::string& method, const std::string& path, Handler handler);
  // Answers every request no route serves (a 404 without one).
  void route_unknown(Handler handler);
  // Test scripting: every request received by the tests' in-process service (always empty
  // in the program).
  std::vector<Request> requests() const;
  void clear_requests();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  LocalService(const TlsIdentity& identity, bool keep_requests);
  std::unique_ptr<Impl> impl_;
};

}  // namespace local_service
