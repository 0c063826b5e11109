#pragma once
// The desktop-bus plumbing of the portal clients (the GlobalShortcuts session and the
// RemoteDesktop client of the typing output): one bus thread for the whole process, and
// PortalBus, a client's own view of it, which hands back what the bus says as plain events.
//
// Why a thread: GDBus delivers method replies and signals through a GLib main context, and
// the runtime thread runs Asio, not GLib. So one thread ("portal") iterates a GMainContext
// of its own, started by the first PortalBus and kept until the process ends; every GDBus
// call, subscription and callback of every portal client happens on that thread and
// nowhere else. It holds a private connection to the session bus (its own unique name, and
// a bus that goes away ends only the portal clients, where the shared GIO connection would
// end the whole process); a connection the bus closed is replaced on the next use.
//
// A PortalBus receives only its own events: the replies to its calls, the Responses on the
// request paths it subscribed to, the signals it asked for. A client that runs as a
// coroutine reads them in arrival order with `next()`; a client that lives on the bus
// thread (the typing run, the session watch) gets them through a callback instead. A
// coroutine client may ask for a Tick every 200 ms, so it reads one ordered stream and
// never races a timer against the channel (a race that could drop an event).
//
// Lifetime: a PortalBus is owned by its client; destroying it (or `shut`) ends its
// subscriptions, watch and ticks, and no event reaches it afterwards. Requests and
// sessions close themselves at the portal when dropped (request.h), on the bus thread,
// whether or not their PortalBus still exists.
//
// Nothing here decides whom to trust: every event carries the bus name of its sender and
// the client checks it against the portal it talks to (`owner`).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

struct _GDBusConnection;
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
// The method reply of a call answered through a Request object: the Request object's
// path, or the D-Bus error text.
struct CallReply {
  std::string token;  // the request's handle_token
  std::string sender;
  Result<std::string> request;
};
// org.freedesktop.portal.Request::Response, with the result keys this program reads.
struct Response {
  std::string sender;
  std::string request;
  std::uint32_t code = 2;
  std::optional<std::string> session_handle;
  std::vector<BoundShortcut> shortcuts;      // GlobalShortcuts
  std::uint32_t devices = 0;                 // RemoteDesktop's Start
  std::optional<std::string> restore_token;  // RemoteDesktop's Start
};
// The reply to a plain method call (`call`): success or the D-Bus error text.
struct MethodReply {
  std::uint64_t id = 0;
  Status status;
};
// The unsigned properties of an interface (`read_properties`), or why they could not be read.
struct Properties {
  std::uint64_t id = 0;
  Result<std::map<std::string, std::uint32_t>> values;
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
// The PortalBus was shut; always the last event.
struct Finished {};

using BusEvent = std::variant<Connected, CallReply, Response, MethodReply, Properties, ShortcutSignal, SessionClosed,
                              PortalGone, Tick, Finished>;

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
inline constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// A new private connection to the session bus (its own unique name and its own signal
// subscriptions), made on the calling thread, for a one-off question on a thread of the
// caller's; the error's message when it cannot be made. The caller owns the reference.
Result<::_GDBusConnection*> open_private_session_bus();

// Best effort: calls Close on `path` (a Request or Session object, by `interface`) from
// the bus thread, without starting a portal for it and without waiting for the answer.
void close_portal_object(const std::string& path, const char* interface);

class PortalBus {
 public:
  enum class Ticks { No, Every200ms };

  // A client that reads its events with `next()` on `executor` (the runtime's).
  explicit PortalBus(const asio::any_io_executor& executor, Ticks ticks = Ticks::No);
  // A client whose events go to `on_event`, called on the bus thread, one at a time and
  // never after `shut` returned; it must not block or destroy this PortalBus.
  explicit PortalBus(std::function<void(BusEvent)> on_event);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // Makes sure the bus thread is connected; the connection's unique name. Then the ticks
  // begin. Coroutine clients only.
  Task<Result<std::string>> connect();
  const std::string& unique_name() const { return unique_name_; }

  // The next event, in the order the bus delivered them; Finished once shut.
  Task<BusEvent> next();

  // The portal's unique bus name: the sender of the first method reply (`adopt_owner`), or
  // the one a client already knows. Adopting starts the watch: from then on PortalGone is
  // sent once that name no longer owns the portal's bus name.
  const std::string& owner() const { return owner_; }
  void adopt_owner(const std::string& owner);

  // A method whose answer comes through a Request object. The portal's Responses are
  // subscribed to before the first such call goes out, so a Response sent before the
  // method reply is kept; every Response from the portal's bus name reaches this client,
  // whatever its path (a Request picks its own). The reply arrives as a CallReply with
  // `token`, the outcome as a Response. `body` is a floating or owned GVariant, consumed.
  void call_for_request(const std::string& token, const char* interface, const char* method, ::_GVariant* body);

  // A plain method call to `destination` at the portal's path; the answer comes as a
  // MethodReply with `id`. Never starts a portal.
  void call(std::uint64_t id, const std::string& destination, const char* interface, const char* method,
            ::_GVariant* body);
  // Reads the unsigned properties of `interface` at the portal (which may start it, as
  // desktops start their portal on demand); the answer comes as Properties with `id`.
  void read_properties(std::uint64_t id, const char* interface);

  // Session::Closed for `session` from now on, as SessionClosed.
  void watch_session(const std::string& session);
  // GlobalShortcuts::Activated and ::Deactivated from now on, as ShortcutSignal.
  void watch_shortcuts();

  // No event after this returns; a waiting `next()` gets Finished. Callable from any thread.
  void shut();

  struct Endpoint;

 private:
  std::shared_ptr<Endpoint> endpoint_;
  std::string unique_name_;
  std::string owner_;
  bool finished_ = false;
};

}  // namespace talvira::portal
