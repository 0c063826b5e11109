#pragma once
// The desktop-bus plumbing of the portal clients (the GlobalShortcuts session here, and the
// RemoteDesktop client of the typing output, which uses the connection, token and
// request/response helpers): a private connection to the session bus, served by a thread
// of its own, that calls the portal and hands back everything the bus says as plain events.
//
// Why a thread: GDBus delivers method replies and signals through a GLib main context,
// and the runtime thread runs Asio, not GLib. So each PortalBus owns a GMainContext and a
// thread ("portal") that iterates it; every GDBus call, subscription and callback happens
// on that thread and nowhere else. What arrives there is copied into C++ values and sent,
// in arrival order, into an Asio channel that the session coroutine reads on the runtime.
// The portal thread also sends a Tick every 200 ms, so the session has one ordered stream
// to read and never races a timer against the channel (a race that could drop an event).
//
// Why a private connection: closing it drops every subscription in one step, and a bus
// that goes away only ends this session (the shared GIO connection would end the whole
// process when the bus closes).
//
// Lifetime: created by the session task, which calls `connect` first and `close` last;
// the thread exists between the two. The destructor stops and joins the thread if the
// task never got to `close` (the runtime shutting down); that join is immediate because
// the thread then only leaves its loop.
//
// Nothing here decides whom to trust: every event carries the bus name of its sender and
// the session checks it against the portal it talks to.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

struct _GDBusConnection;
struct _GMainContext;
struct _GError;
struct _GVariant;

namespace talvira::portal {

struct BoundShortcut {
  std::string id;
  std::string trigger_description;
};

// The connection is up; its unique bus name, or why it could not be made.
struct Connected {
  Result<std::string> unique_name;
};
// The method reply of CreateSession or BindShortcuts: the Request object's path, or the
// D-Bus error text.
struct CallReply {
  std::string sender;
  Result<std::string> request;
};
// org.freedesktop.portal.Request::Response, with the result keys this program reads.
struct Response {
  std::string sender;
  std::string request;
  std::uint32_t code = 2;
  std::optional<std::string> session_handle;
  std::vector<BoundShortcut> shortcuts;
};
// GlobalShortcuts::Activated (pressed) and ::Deactivated (released).
struct ShortcutSignal {
  std::string sender;
  std::string session;
  std::string id;
  bool pressed = false;
};
// org.freedesktop.portal.Session::Closed.
struct SessionClosed {
  std::string sender;
  std::string session;
};
// The watched portal left the bus (or was replaced), or the connection closed.
struct PortalGone {};
struct Tick {};
// The thread has closed the connection and ended; always the last event.
struct Finished {};

using BusEvent = std::variant<Connected, CallReply, Response, ShortcutSignal, SessionClosed, PortalGone, Tick, Finished>;

// The path of the Request object the portal creates for a call from `unique_name` with
// `token`: ":1.42" and "t1" give "/org/freedesktop/portal/desktop/request/1_42/t1".
std::string request_path(std::string_view unique_name, std::string_view token);

// A fresh request or session token: unique among one connection's calls, and a valid
// object path element (letters, digits and "_").
std::string fresh_token();

// The desktop portal's names on the session bus, shared by every portal client.
inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// A private connection to the session bus (its own unique name and its own signal
// subscriptions), made on the calling thread; the error's message when it cannot be made.
Result<::_GDBusConnection*> open_private_session_bus();

// The message of `error` (freed here), or "unknown error".
std::string take_message(::_GError* error);

// The "session_handle" of a Request's response results (an a{sv}): a valid object path,
// sent as "s" by the interface's description or as "o" by some portals; none otherwise.
std::optional<std::string> response_session_handle(::_GVariant* results);

// Ends a private portal connection on the thread that iterates `context`: its signal
// subscriptions and the handlers `owner` connected go, the connection closes, the calls
// it failed finish on `context` (so nothing that refers to `owner` stays queued there),
// and the connection is released and set to null.
void close_portal_connection(::_GDBusConnection*& connection, ::_GMainContext* context,
                             std::vector<unsigned>& subscriptions, void* owner);

class PortalBus {
 public:
  // `executor` is the runtime's; events are delivered there.
  explicit PortalBus(asio::any_io_executor executor);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // Starts the thread, connects to the session bus and subscribes to the portal's
  // signals; then the ticks begin. Returns the connection's unique name.
  Task<Result<std::string>> connect();

  // The next event, in the order the bus delivered them.
  Task<BusEvent> next();

  // Calls without waiting; the method reply arrives as a CallReply, the outcome as a
  // Response.
  // CreateSession carries the shortcut in its options too ("shortcuts", as BindShortcuts
  // does): KDE Plasma 5.27 registers a shortcut only from there, other portals ignore it.
  void create_session(const std::string& handle_token, const std::string& session_handle_token, const std::string& id,
                      const std::string& description, const std::string& preferred_trigger);
  void bind_shortcut(const std::string& session, const std::string& id, const std::string& description,
                     const std::string& preferred_trigger, const std::string& handle_token);
  // From now on PortalGone is sent once `owner` no longer owns the portal's bus name.
  void watch_portal(const std::string& owner);

  // Best effort: closes the open request and the session (each when given), waits at
  // most 1 s for the portal's answers, closes the connection and ends the thread. Events
  // still queued are discarded.
  Task<void> close(std::optional<std::string> request, std::optional<std::string> session);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool finished_ = false;
};

}  // namespace talvira::portal
