#pragma once
// The one HTTPS client of the process: a libcurl multi handle driven by its own thread
// ("http"), so connections are pooled and reused by every request. Requests are awaited
// from coroutines on any executor; several may run at once.
//
// Every request trusts only trusted_roots_pem() (plus, for a loopback host, the local
// service's CA: see loopback_trust.h; such a request follows no redirect), follows at most
// 10 redirects (https only), sends "accept: */*" and no user-agent. The bearer token goes only to the origin
// (scheme, host and port) of the request's own URL; a redirect anywhere else drops it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/runtime.h"

namespace talvira {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> bearer;
  // Sent as "application/json", object keys in ascending byte order.
  std::optional<json> body;
  // Covers connecting, sending, the response head and the body.
  std::chrono::milliseconds timeout{20000};
  // Reading stops as soon as the body passes this many bytes.
  std::size_t body_limit = 128000;
  // Also http:// for this address (a program of the user's own, such as a language model
  // on this computer); redirects are followed to https:// only either way.
  bool plain_http = false;
};

struct HttpResponse {
  enum class Outcome {
    NotSent,      // no connection, TLS or DNS failure, or no response head within the limit
    Interrupted,  // the head arrived but the body could not be read to its end
    Oversized,    // the body passed the request's limit
    Complete,
  };
  Outcome outcome = Outcome::NotSent;
  long status = 0;
  std::string body;
  // Lower-case header names of the final response (the last value wins).
  std::map<std::string, std::string> headers;
  // NotSent because a peer on this computer's loopback showed a certificate no trusted
  // root vouches for: another program holds this port.
  std::optional<std::uint16_t> refused_loopback_port;

  bool sent() const { return outcome != Outcome::NotSent; }
};

// The JSON text of a request body: compact, object keys in ascending byte order.
std::string json_request_body(const json& value);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Completes on the awaiting coroutine's executor. Cancelling the awaiting operation
  // (for example from a `||` with a timer) abandons the transfer and yields NotSent.
  Task<HttpResponse> send(HttpRequest request);

  // See stop_http_client.
  bool stop(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide client; the first call builds it. It is never destroyed; quitting
// stops its thread with stop_http_client.
HttpClient& http_client();

// Ends the process-wide client's thread at quit, after the runtime has stopped (so nothing
// awaits a transfer any more): transfers still running are dropped. The thread must be out
// of libcurl before the process's exit-time clean-up frees the TLS library under it. Waits
// at most `limit` for it to leave (it may be loading certificates); false when it did not,
// and the process must then end with _exit. True at once when the client was never built.
bool stop_http_client(std::chrono::milliseconds limit);

}  // namespace talvira
