#pragma once
// The local stand-in for the Talvira service: HTTPS on loopback with the development
// certificate. It records every request and can be scripted per test. Runs in-process in
// tests (start/stop) and as its own program for `make run`.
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

namespace devservice {

struct Request {
  std::string method;
  std::string target;  // path and query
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

class DevService {
 public:
  // Presents the build's development certificate (dev builds and tests).
  DevService();
  // Presents `identity` (the installed service's own certificate).
  explicit DevService(const TlsIdentity& identity);
  ~DevService();

  // Listens on 127.0.0.1:port (0 picks a free port); returns the port.
  std::uint16_t start(std::uint16_t port = 0);
  // Also serves the pages a browser opens (GET /desktop/oauth/authorize) over plain HTTP on
  // 127.0.0.1:port, so no browser shows a warning about a certificate it does not know.
  // Call before start(); returns the port.
  std::uint16_t start_page(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;  // "https://localhost:<port>"
  std::string page_base_url() const;  // "http://127.0.0.1:<page port>"; empty before start_page

  // A handler for "METHOD /path" (the query is not part of the key); replaces the default.
  // A path ending in "/*" serves every path below it that has no route of its own.
  void route(const std::string& method, const std::string& path, Handler handler);
  // Every request received, for the tests that script the service. A service that runs for
  // long keeps no log (requests carry sign-ins and dictated audio).
  void keep_request_log(bool keep);
  std::vector<Request> requests() const;
  void clear_requests();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
