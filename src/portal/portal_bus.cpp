/*
 * Runs the D-Bus conversation with the desktop portal on one GLib thread and hands what comes back
 * to clients as BusEvent values. A PortalBus method posts a closure to that thread, which attaches
 * the client's Endpoint to the shared connection and then subscribes or calls. GLib callbacks
 * deliver replies, signals and ticks through the Endpoint, either into a channel that next() reads
 * or to a handler on the bus thread. The Endpoint's mutex guards the client's side; its
 * subscriptions, watch and tick belong to the bus thread. Shutting stops delivery at once, while
 * the detaching follows on the bus thread.
 */
#include "portal/portal_bus.h"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "core/glib_post.h"
#include "core/glib_ref.h"
#include "core/send_gate.h"

namespace talvira::portal {
namespace {

constexpr guint kTickMs = 200;
constexpr int kCloseLimitMs = 1000;
constexpr int kPropertiesLimitMs = 5000;
// Bounds on what the portal may hand us: a trigger description is one line of text shown
// in the main window, this program binds one shortcut, and a restore token is an opaque
// string of a few dozen bytes.
constexpr std::size_t kMaxDescriptionBytes = 256;
constexpr std::size_t kMaxShortcuts = 16;
constexpr std::size_t kMaxTokenBytes = 1024;

// Cuts at a character boundary; GVariant strings are valid UTF-8.
std::string bounded(const char* text) {
  std::string out(text ? text : "");
  if (out.size() <= kMaxDescriptionBytes) return out;
  // If a three-byte character fills bytes 255 to 257, out[256] is a continuation byte, so the end
  // moves back to 255, where the character starts, and the whole character is left out.
  std::size_t end = kMaxDescriptionBytes;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

std::string message_of(const GErrorRef& error) { return error && error->message ? error->message : "unknown error"; }

std::optional<std::string> response_session_handle(GVariant* results) {
  std::optional<std::string> out;
  if (GVariantRef handle{g_variant_lookup_value(results, "session_handle", nullptr)}) {
    if (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
      // Sent as "s" by the interface's description, as "o" by some portals.
      const char* text = g_variant_get_string(handle.get(), nullptr);
      // A handle sent as a plain string need not have path syntax; text that is not an object path
      // counts as no handle.
      if (g_variant_is_object_path(text)) out = text;
    }
  }
  return out;
}

// `parameters` must already have the type (ua{sv}), which on_response checks, because
// g_variant_get demands a matching type. Entries that are missing or of another type leave their
// fields at the defaults.
Response read_response(const char* sender, const char* path, GVariant* parameters) {
  Response out;
  out.sender = sender ? sender : "";
  out.request = path;
  GVariant* results_raw = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &out.code, &results_raw);
  const GVariantRef results(results_raw);
  out.session_handle = response_session_handle(results.get());
  g_variant_lookup(results.get(), "devices", "u", &out.devices);
  const char* token = nullptr;
  // The token is borrowed from `results` and copied. An overlong one is dropped whole, since a
  // shortened token would no longer be the one the portal issued.
  if (g_variant_lookup(results.get(), "restore_token", "&s", &token) && token && *token &&
      std::char_traits<char>::length(token) <= kMaxTokenBytes)
    out.restore_token = token;
  if (GVariantRef list{g_variant_lookup_value(results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))}) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const char* id = nullptr;
    GVariant* info_raw = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &info_raw)) {
      // g_variant_iter_next hands over a new reference on every round, so it is owned before the
      // limit below can skip the entry.
      const GVariantRef info(info_raw);
      if (out.shortcuts.size() >= kMaxShortcuts) continue;
      const char* trigger = nullptr;
      BoundShortcut bound{id, ""};
      if (g_variant_lookup(info.get(), "trigger_description", "&s", &trigger))
        bound.trigger_description = bounded(trigger);
      out.shortcuts.push_back(std::move(bound));
    }
  }
  return out;
}

// A freshly built GVariant has a floating reference. Sinking it here keeps the body alive until
// the posted closure runs, and frees it even when the call is never sent. A null body stays empty.
GVariantRef owned(GVariant* body) { return GVariantRef(body ? g_variant_ref_sink(body) : nullptr); }

}  // namespace

// Joins two 32-bit draws into one number and pads it to 16 hex digits, so the token has a fixed
// length of 24 characters: 0xab gives "talvira_00000000000000ab". Letters, digits and underscores
// are all allowed in an object path element.
std::string fresh_token() {
  std::random_device random;
  const std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) | random();
  char text[32];
  std::snprintf(text, sizeof text, "talvira_%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Works out the path a portal gives a request from the caller's unique name and token, so the
// request can be recognised before the method reply names it. With ":1.42" and "talvira_ab" the
// path ends in "/request/1_42/talvira_ab".
std::string request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name);
  if (sender.starts_with(':')) sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + std::string(token);
}

// Blocks until the bus has accepted the connection. The pointer carries one reference that the
// caller must take over, as BusThread::connection does. The connection is separate from the shared
// one that g_bus_get returns, so closing it does not disturb other users of the session bus in
// this process.
Result<GDBusConnection*> open_private_session_bus() {
  GErrorRef error;
  const GCharsRef<> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, out_arg(error)));
  if (!address) return fail(message_of(error));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out_arg(error));
  if (!connection) return fail(message_of(error));
  return connection;
}

// --- the client's end, shared with the bus thread ---------------------------------------

struct PortalBus::Endpoint {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, BusEvent)>;

  // Held for the whole of deliver, a call to on_event included, so no event reaches the client
  // once shut() has cleared `open`. For the same reason an on_event handler must not shut or
  // destroy its own PortalBus: that would lock this mutex a second time on the same thread.
  std::mutex mutex;
  bool open = true;                        // under mutex
  std::unique_ptr<Channel> channel;        // coroutine clients
  std::function<void(BusEvent)> on_event;  // bus-thread clients
  Ticks ticks = Ticks::No;

  // Touched on the bus thread only.
  GObjectRef<GDBusConnection> connection;  // the one its subscriptions are on
  // These ids mean something only on `connection`, so detach unsubscribes there even if the bus
  // thread has since opened a newer one.
  std::vector<guint> subscriptions;
  bool responses = false;  // Response subscribed
  guint watch = 0;
  std::string watched;
  // Limits PortalGone to one per endpoint, as both the name watch and the closing of the
  // connection can report the loss.
  bool gone = false;
  GSource* tick = nullptr;

  // From the bus thread: hands `event` over unless the client shut.
  void deliver(BusEvent event) {
    std::lock_guard lock(mutex);
    if (!open) return;
    if (on_event) {
      on_event(std::move(event));
      return;
    }
    // Never blocks: a full buffer queues the send, in order.
    send_from_thread(channel->get_executor(),
                     [&] { channel->async_send(boost::system::error_code{}, std::move(event), asio::detached); });
  }

  // Only a snapshot: the client may shut right after it, which is why deliver checks `open` again
  // under the lock.
  bool live() {
    std::lock_guard lock(mutex);
    return open;
  }

  void portal_gone() {
    if (gone) return;
    gone = true;
    deliver(PortalGone{});
  }
};

namespace {

using Endpoint = PortalBus::Endpoint;
using EndpointRef = std::shared_ptr<Endpoint>;

// The user data of a GLib callback: keeps the endpoint alive until GLib lets go of it.
EndpointRef* hold(const EndpointRef& endpoint) { return new EndpointRef(endpoint); }
void release(gpointer data) { delete static_cast<EndpointRef*>(data); }
Endpoint& endpoint_of(gpointer data) { return **static_cast<EndpointRef*>(data); }

// The process's one bus thread: started by the first portal client, ended at exit.
class BusThread {
 public:
  static BusThread& get() {
    static BusThread bus;
    return bus;
  }

  // Runs `fn` on the bus thread, after everything posted before it.
  void post(std::function<void()> fn) { post_to_context(context_, std::move(fn)); }

  // On the bus thread: the connection, made (again, when the bus closed the last one) on
  // demand; null with `error` set when there is none.
  GDBusConnection* connection(std::string& error) {
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_.get();
    drop_connection();
    auto opened = open_private_session_bus();
    if (!opened) {
      error = opened.error();
      return nullptr;
    }
    connection_ = take_gobject(*opened);
    // GLib emits "closed" in the main context that was the thread default when the connection was
    // made. Connecting on the bus thread therefore makes on_closed run there too, where endpoints_
    // may be touched.
    g_signal_connect(connection_.get(), "closed", G_CALLBACK(&BusThread::on_closed), this);
    return connection_.get();
  }

  // On the bus thread: `endpoint` takes part in the connection's end from now on.
  GDBusConnection* attach(const EndpointRef& endpoint, std::string& error) {
    GDBusConnection* current = connection(error);
    if (!current) return nullptr;
    // The first attach ties the endpoint to this connection until detach. It is not moved to a
    // later connection, because its subscriptions and name watch would stay behind on the old one.
    if (!endpoint->connection) {
      endpoint->connection = wrap_gobject(current);
      endpoints_.push_back(endpoint);
    }
    // An endpoint made on a connection the bus has closed since hears only PortalGone.
    return endpoint->connection.get() == current ? current : nullptr;
  }

  // On the bus thread: everything the endpoint holds on the bus goes.
  void detach(const EndpointRef& endpoint) {
    // Works for an endpoint that was never attached or is already detached, since each part is
    // tested or emptied. The caller must pass a reference held outside endpoints_, because the
    // last step erases the entry there.
    if (endpoint->tick) {
      // Destroying takes the source out of the context and drops the endpoint reference held as
      // its user data; the unref gives back the reference that g_timeout_source_new returned.
      g_source_destroy(endpoint->tick);
      g_source_unref(std::exchange(endpoint->tick, nullptr));
    }
    if (endpoint->watch) g_bus_unwatch_name(std::exchange(endpoint->watch, 0));
    if (endpoint->connection) {
      for (guint id : endpoint->subscriptions) g_dbus_connection_signal_unsubscribe(endpoint->connection.get(), id);
    }
    endpoint->subscriptions.clear();
    endpoint->connection.reset();
    std::erase(endpoints_, endpoint);
  }

 private:
  BusThread() : context_(g_main_context_new()) {
    // Started in the body, not in the initialiser list, because run() uses members that are
    // declared, and so initialised, after thread_.
    thread_ = std::thread([this] { run(); });
  }
  ~BusThread() {
    stopping_ = true;
    // The loop waits in a blocking iteration and would not see the flag until some other event
    // came. If it is not blocking at this moment, the wakeup makes its next iteration return
    // without waiting.
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    g_main_context_unref(context_);
  }

  void run() {
    pthread_setname_np(pthread_self(), "portal");
    // GIO delivers signals and the results of asynchronous calls to the context that was the
    // thread default when they were set up. With this one pushed, the callbacks of everything
    // started here run on this thread.
    g_main_context_push_thread_default(context_);
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    // Goes over a copy, as detach erases from endpoints_.
    for (const EndpointRef& endpoint : std::vector(endpoints_)) detach(endpoint);
    if (connection_) {
      // Disconnected first, so that closing the connection on purpose does not run on_closed.
      g_signal_handlers_disconnect_by_data(connection_.get(), this);
      g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
    // The calls the closed connection failed finish here, so nothing stays queued.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    connection_.reset();
    g_main_context_pop_thread_default(context_);
  }

  void drop_connection() {
    if (!connection_) return;
    // Endpoints may still hold references to the old connection, so it can outlive this reset;
    // without the disconnect it could go on calling into this object.
    g_signal_handlers_disconnect_by_data(connection_.get(), this);
    connection_.reset();
  }

  static void on_closed(GDBusConnection* connection, gboolean, GError*, gpointer self) {
    auto* bus = static_cast<BusThread*>(self);
    // The copy keeps the loop valid, and each endpoint alive, while clients' handlers run.
    for (const EndpointRef& endpoint : std::vector(bus->endpoints_))
      if (endpoint->connection.get() == connection) endpoint->portal_gone();
  }

  GMainContext* context_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Touched on the bus thread only.
  GObjectRef<GDBusConnection> connection_;
  std::vector<EndpointRef> endpoints_;
};

void on_response(GDBusConnection*, const char* sender, const char* path, const char*, const char*, GVariant* parameters,
                 gpointer data) {
  // Drops a signal of the wrong shape before read_response unpacks it.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  endpoint_of(data).deliver(read_response(sender, path, parameters));
}

void on_shortcut(GDBusConnection*, const char* sender, const char*, const char*, const char* member,
                 GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
  const char* session = nullptr;
  const char* id = nullptr;
  // The null targets skip the timestamp and the options.
  g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  // One callback serves both signals: "Activated" gives true, and "Deactivated", the only other
  // member subscribed to it, gives false.
  endpoint_of(data).deliver(ShortcutSignal{sender ? sender : "", session, id, std::string_view(member) == "Activated"});
}

void on_session_closed(GDBusConnection*, const char* sender, const char* path, const char*, const char*, GVariant*,
                       gpointer data) {
  endpoint_of(data).deliver(SessionClosed{sender ? sender : "", path});
}

// Call it on the bus thread with the endpoint attached, so that the callback runs there and the id
// lands in the endpoint's list. A null `path` matches every object path. Each subscription holds
// its own reference to the endpoint, which GLib gives back through release after the unsubscribe.
void subscribe(Endpoint& endpoint, const EndpointRef& ref, const char* interface, const char* member, const char* path,
               GDBusSignalCallback callback) {
  // The sender in the match rule keeps other peers' broadcasts off this connection; the
  // client still checks every sender itself.
  endpoint.subscriptions.push_back(g_dbus_connection_signal_subscribe(endpoint.connection.get(), kBusName, interface,
                                                                      member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                      callback, hold(ref), &release));
}

// Runs `fn(connection)` on the bus thread for a live endpoint; `failed(sentence)` there
// instead when there is no connection.
void on_bus(const EndpointRef& endpoint, std::function<void(GDBusConnection*)> fn,
            std::function<void(const std::string&)> failed = {}) {
  BusThread& bus = BusThread::get();
  bus.post([&bus, endpoint, fn = std::move(fn), failed = std::move(failed)] {
    // The client may have shut after this was posted. Without the check, a closure that runs after
    // the detach would attach the endpoint again, and nothing would detach it before the process
    // ends.
    if (!endpoint->live()) return;
    // Stands when a connection exists but attach refuses the endpoint because it belongs to an
    // earlier one; connection() replaces the text when opening a new one fails.
    std::string error = "the portal connection is closed";
    GDBusConnection* connection = bus.attach(endpoint, error);
    if (!connection) {
      if (failed) failed(error);
      return;
    }
    fn(connection);
  });
}

}  // namespace

// Needs no endpoint, so it also works for a client that has already shut. Text that is not an
// object path is ignored, and the outcome of the call is not reported. `interface` is kept as a
// bare pointer until the closure runs, so it must point to a string that lives that long, such as
// a literal.
void close_portal_object(const std::string& path, const char* interface) {
  if (!g_variant_is_object_path(path.c_str())) return;
  BusThread& bus = BusThread::get();
  bus.post([&bus, path, interface] {
    std::string error;
    GDBusConnection* connection = bus.connection(error);
    if (!connection) return;
    // Never starts a portal just to close something in it.
    g_dbus_connection_call(connection, kBusName, path.c_str(), interface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCloseLimitMs, nullptr, nullptr, nullptr);
  });
}

PortalBus::PortalBus(const asio::any_io_executor& executor, Ticks ticks) : endpoint_(std::make_shared<Endpoint>()) {
  endpoint_->channel = std::make_unique<Endpoint::Channel>(executor, 64);
  endpoint_->ticks = ticks;
}

// Without a channel, next() answers Finished at once. Events come only through the handler, on the
// bus thread and with the endpoint's mutex held, so it should be quick.
PortalBus::PortalBus(std::function<void(BusEvent)> on_event) : endpoint_(std::make_shared<Endpoint>()) {
  endpoint_->on_event = std::move(on_event);
}

PortalBus::~PortalBus() {
  shut();
  // The channel belongs to the owner's io_context, which may be gone by the time the bus
  // thread lets go of the endpoint (a call still under way holds it): so the channel goes
  // with this object, on the owner's side, while its context still exists.
  std::lock_guard lock(endpoint_->mutex);
  endpoint_->channel.reset();
}

void PortalBus::shut() {
  {
    std::lock_guard lock(endpoint_->mutex);
    // Makes a second call do nothing, so a client may shut early and leave the destructor to call
    // it again.
    if (!endpoint_->open) return;
    endpoint_->open = false;
    if (endpoint_->channel) {
      Endpoint::Channel& channel = *endpoint_->channel;
      send_from_thread(channel.get_executor(), [&] { channel.close(); });
    }
  }
  BusThread& bus = BusThread::get();
  // The closure has its own reference to the endpoint, so the detach still works when this object
  // is gone by then.
  bus.post([&bus, endpoint = endpoint_] { bus.detach(endpoint); });
}

// Waits on the same channel that carries all other events, and throws away whatever arrives before
// Connected. Call it before starting anything whose answer matters. A failed connection arrives as
// a Connected that holds the error, and a shut during the wait ends it through Finished.
Task<Result<std::string>> PortalBus::connect() {
  on_bus(
      endpoint_,
      [endpoint = endpoint_](GDBusConnection* connection) {
        // The test for an existing tick keeps a repeated connect() from starting a second timer.
        if (endpoint->ticks == Ticks::Every200ms && !endpoint->tick) {
          endpoint->tick = g_timeout_source_new(kTickMs);
          g_source_set_callback(
              endpoint->tick,
              [](gpointer data) -> gboolean {
                endpoint_of(data).deliver(Tick{});
                return G_SOURCE_CONTINUE;
              },
              hold(endpoint), &release);
          g_source_attach(endpoint->tick, g_main_context_get_thread_default());
        }
        endpoint->deliver(Connected{std::string(g_dbus_connection_get_unique_name(connection))});
      },
      [endpoint = endpoint_](const std::string& error) { endpoint->deliver(Connected{fail(error)}); });
  for (;;) {
    BusEvent event = co_await next();
    if (auto* connected = std::get_if<Connected>(&event)) {
      if (connected->unique_name) unique_name_ = *connected->unique_name;
      co_return std::move(connected->unique_name);
    }
    if (std::holds_alternative<Finished>(event)) co_return fail("the portal connection ended before it was made");
  }
}

Task<BusEvent> PortalBus::next() {
  // Once finished_ is set, every later call gives Finished without touching the channel.
  if (finished_ || !endpoint_->channel) co_return Finished{};
  auto [error, event] = co_await endpoint_->channel->async_receive(asio::as_tuple(asio::use_awaitable));
  // as_tuple turns a failed receive, such as one on a closed channel, into a value instead of an
  // exception. Any such error ends the event stream for good.
  if (error) {
    finished_ = true;
    co_return Finished{};
  }
  co_return std::move(event);
}

void PortalBus::adopt_owner(const std::string& owner) {
  // The first non-empty owner stays for the life of this object; later calls change nothing.
  if (!owner_.empty() || owner.empty()) return;
  owner_ = owner;
  on_bus(endpoint_, [endpoint = endpoint_, owner](GDBusConnection* connection) {
    if (endpoint->watch) return;
    endpoint->watched = owner;
    endpoint->watch = g_bus_watch_name_on_connection(
        connection, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* name_owner, gpointer data) {
          Endpoint& self = endpoint_of(data);
          // GLib also reports the current owner when the watch starts, so a portal replaced before
          // then is noticed. If ":1.20" was adopted and the name now belongs to ":1.35", the old
          // portal's sessions are lost to this client and it gets PortalGone.
          if (!name_owner || self.watched != name_owner) self.portal_gone();
        },
        [](GDBusConnection*, const char*, gpointer data) { endpoint_of(data).portal_gone(); }, hold(endpoint),
        &release);
  });
}

// Starts a portal method that answers with a request object. The reply comes back as a CallReply
// carrying `token`, by which the client matches it, and holds the request's path or an error; the
// user's answer follows separately as a Response. `interface` and `method` are kept as bare
// pointers until the closure runs, so they must outlive it.
void PortalBus::call_for_request(const std::string& token, const char* interface, const char* method, GVariant* body) {
  auto message_body = std::make_shared<GVariantRef>(owned(body));
  on_bus(
      endpoint_,
      [endpoint = endpoint_, token, interface, method, message_body](GDBusConnection* connection) {
        // Subscribed before the call, so a Response sent before the method reply is kept.
        if (!endpoint->responses) {
          // One subscription without a path covers all of this endpoint's requests, so later calls
          // skip it; a second one would deliver each Response twice.
          endpoint->responses = true;
          subscribe(*endpoint, endpoint, kRequestInterface, "Response", nullptr, &on_response);
        }
        // Sent as a message of its own because the client is told who replied, and
        // g_dbus_connection_call_finish gives only the reply's body.
        const auto message = take_gobject(g_dbus_message_new_method_call(kBusName, kPortalPath, interface, method));
        g_dbus_message_set_body(message.get(), message_body->get());
        struct Call {
          EndpointRef endpoint;
          std::string token;
        };
        g_dbus_connection_send_message_with_reply(
            connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              const std::unique_ptr<Call> call(static_cast<Call*>(data));
              GErrorRef error;
              const auto reply = take_gobject(
                  g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, out_arg(error)));
              CallReply out{call->token, "", fail("the portal did not answer")};
              if (!reply) {
                out.request = fail(message_of(error));
              } else {
                const char* sender = g_dbus_message_get_sender(reply.get());
                out.sender = sender ? sender : "";
                GVariant* reply_body = g_dbus_message_get_body(reply.get());
                // An error sent by the other side arrives as an ordinary message and has to be
                // turned into a GError here. The null reply handled above covers failures without
                // any message, such as a timeout or a closed connection.
                if (g_dbus_message_to_gerror(reply.get(), out_arg(error))) {
                  out.request = fail(message_of(error));
                } else if (reply_body && g_variant_is_of_type(reply_body, G_VARIANT_TYPE("(o)"))) {
                  const char* path = nullptr;
                  g_variant_get(reply_body, "(&o)", &path);
                  out.request = std::string(path);
                } else {
                  out.request = fail("the portal answered with an unexpected reply");
                }
              }
              call->endpoint->deliver(std::move(out));
            },
            new Call{endpoint, token});
      },
      [endpoint = endpoint_, token](const std::string& error) {
        endpoint->deliver(CallReply{token, "", fail(error)});
      });
}

// Calls a method on the portal object at `destination` and reports only success or failure, as a
// MethodReply with the caller's `id`; any values in the reply are dropped. It does not start a
// service that is not running. As in call_for_request, `interface` and `method` must outlive the
// posted closure.
void PortalBus::call(std::uint64_t id, const std::string& destination, const char* interface, const char* method,
                     GVariant* body) {
  auto parameters = std::make_shared<GVariantRef>(owned(body));
  on_bus(
      endpoint_,
      [endpoint = endpoint_, id, destination, interface, method, parameters](GDBusConnection* connection) {
        struct Call {
          EndpointRef endpoint;
          std::uint64_t id;
        };
        g_dbus_connection_call(
            connection, destination.c_str(), kPortalPath, interface, method, parameters->get(), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              const std::unique_ptr<Call> call(static_cast<Call*>(data));
              GErrorRef error;
              const GVariantRef reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_arg(error)));
              // The empty status means success and stays unless the call failed.
              MethodReply out{call->id, {}};
              if (!reply) out.status = fail(message_of(error));
              call->endpoint->deliver(std::move(out));
            },
            new Call{endpoint, id});
      },
      [endpoint = endpoint_, id](const std::string& error) {
        endpoint->deliver(MethodReply{id, fail(error)});
      });
}

void PortalBus::read_properties(std::uint64_t id, const char* interface) {
  on_bus(
      endpoint_,
      [endpoint = endpoint_, id, interface](GDBusConnection* connection) {
        struct Call {
          EndpointRef endpoint;
          std::uint64_t id;
        };
        // A desktop may start its portal on demand, so this call may activate it.
        g_dbus_connection_call(
            connection, kBusName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
            g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kPropertiesLimitMs,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              const std::unique_ptr<Call> call(static_cast<Call*>(data));
              GErrorRef error;
              const GVariantRef reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_arg(error)));
              Properties out{call->id, fail("no such portal")};
              if (!reply) {
                out.values = fail(message_of(error));
              } else {
                std::map<std::string, std::uint32_t> values;
                // The reply type given with the call makes GLib report any other shape as an
                // error, so child 0 is the property dictionary here.
                const GVariantRef properties(g_variant_get_child_value(reply.get(), 0));
                GVariantIter iter;
                g_variant_iter_init(&iter, properties.get());
                const char* name = nullptr;
                GVariant* value_raw = nullptr;
                while (g_variant_iter_next(&iter, "{&sv}", &name, &value_raw)) {
                  const GVariantRef value(value_raw);
                  // Only unsigned 32-bit properties are kept and the rest are skipped, so a
                  // successful read can give an empty map.
                  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
                    values.emplace(name, g_variant_get_uint32(value.get()));
                }
                out.values = std::move(values);
              }
              call->endpoint->deliver(std::move(out));
            },
            new Call{endpoint, id});
      },
      [endpoint = endpoint_, id](const std::string& error) {
        endpoint->deliver(Properties{id, fail(error)});
      });
}

void PortalBus::watch_session(const std::string& session) {
  // Without a valid object path nothing is subscribed and no SessionClosed will come from this
  // call.
  if (!g_variant_is_object_path(session.c_str())) return;
  on_bus(endpoint_, [endpoint = endpoint_, session](GDBusConnection*) {
    subscribe(*endpoint, endpoint, kSessionInterface, "Closed", session.c_str(), &on_session_closed);
  });
}

// Call it once per client: each call adds two more subscriptions, and a second pair would deliver
// every key event twice. The signals come from the portal's own object and name their session in
// the arguments, so signals for different sessions are told apart by the event's content, not by
// its path.
void PortalBus::watch_shortcuts() {
  on_bus(endpoint_, [endpoint = endpoint_](GDBusConnection*) {
    subscribe(*endpoint, endpoint, kShortcutsInterface, "Activated", kPortalPath, &on_shortcut);
    subscribe(*endpoint, endpoint, kShortcutsInterface, "Deactivated", kPortalPath, &on_shortcut);
  });
}

}  // namespace talvira::portal
