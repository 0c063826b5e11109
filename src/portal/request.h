#pragma once
// A portal call and a portal session as objects that close themselves.
//
// Request: one method answered through an org.freedesktop.portal.Request object. It owns
// its handle_token and the path the portal will give the request (built from the
// connection's unique name), takes the Response whether it arrives before or after the
// method's reply, counts a Response only from the portal's unique bus name, and calls Close
// on the request when dropped before it was answered (a dialog nobody waits for any more).
//
// Session: a portal session handle; Close is called on it when the object is dropped,
// unless the desktop or the bus ended it already (`ended`).
//
// Both belong to the coroutine (or object) that made them, on one thread at a time.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portal/portal_bus.h"

namespace talvira::portal {

class Request {
 public:
  // A fresh token on `bus`, which must be connected.
  explicit Request(PortalBus& bus);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The token to pass as the call's "handle_token" option.
  const std::string& token() const { return token_; }
  // The request's path as this program expects it; the reply may name another.
  const std::string& path() const { return expected_; }

  // Sends the call (`body` carries token() in its options; consumed).
  void send(const char* interface, const char* method, ::_GVariant* body);

  // Hands the request an event of its bus; the outcome once this event settled it: the
  // portal's Response, or why none will come (the call failed, another peer answered for
  // the portal, the portal went away). Events that are not this request's give nothing.
  std::optional<Result<Response>> take(BusEvent& event);

  // Reads the bus until the request is settled. `give_up` sees every other event and may
  // end the wait (a newer generation took over, the session closed): then nothing.
  Task<Result<std::optional<Response>>> response(std::function<bool(const BusEvent&)> give_up = {});

 private:
  bool ours(const Response& response) const;

  PortalBus& bus_;
  std::string token_;
  std::string expected_;
  std::optional<std::string> replied_;  // the path the method reply named
  std::vector<Response> early_;         // Responses before the reply said who the portal is
  bool sent_ = false;
  bool answered_ = false;  // the portal's Response came: nothing left to close
  bool failed_ = false;
};

class Session {
 public:
  Session() = default;
  explicit Session(std::string handle) : handle_(std::move(handle)) {}
  ~Session() { close(); }
  Session(Session&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
  }

  explicit operator bool() const { return handle_.has_value(); }
  const std::string& handle() const { return *handle_; }

  // The desktop closed the session, or nobody is left to close it with: forgotten.
  void ended() { handle_.reset(); }
  // Closes it at the portal now (best effort).
  void close();

 private:
  std::optional<std::string> handle_;
};

}  // namespace talvira::portal
