/*
 * Bridges coroutines and the desktop portal through a GLib loop on its own thread. The public
 * methods post closures to that loop, which make the D-Bus calls; the GDBus callbacks copy what
 * arrives into events and send them to a channel that next() reads. Connected comes first and
 * Finished last, whether or not the connection could be made. Closing sends Close calls, waits for
 * their answers or a time limit, and then lets the thread tear down its own sources and
 * connection.
 */
#include "portal/portal_bus.h"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "core/glib_post.h"
#include "core/send_gate.h"

namespace talvira::portal {
namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr guint kTickMs = 200;
// Used twice: as the timeout of each Close call and as the limit on the whole wait for them.
constexpr guint kCloseLimitMs = 1000;
// Bounds on what the portal may hand us: a trigger description is one line of text shown
// in the main window, and this program binds one shortcut.
constexpr std::size_t kMaxDescriptionBytes = 256;
// Entries past this count are still read and released, but not kept.
constexpr std::size_t kMaxShortcuts = 16;

// Cuts at a character boundary; GVariant strings are valid UTF-8.
std::string bounded(const char* text) {
  std::string out(text ? text : "");
  if (out.size() <= kMaxDescriptionBytes) return out;
  // out[end] is the first byte cut off. If it is a continuation byte, the cut would split a
  // character, so end moves back to that character's first byte: a two-byte character at 255 and
  // 256 gives end = 255, and the whole character is dropped.
  std::size_t end = kMaxDescriptionBytes;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

}  // namespace

std::string fresh_token() {
  std::random_device random;
  // Two 32-bit draws fill 64 bits, printed as 16 hex digits. With the 8-character prefix and the
  // terminator that is 25 bytes, which fits the buffer of 32.
  const std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) | random();
  char text[32];
  std::snprintf(text, sizeof text, "talvira_%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string take_message(GError* error) {
  // The text is copied before the error that owns it is freed.
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::optional<std::string> response_session_handle(GVariant* results) {
  std::optional<std::string> out;
  // Looked up without an expected type, since a lookup for one type would miss a handle sent as
  // the other.
  if (GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr)) {
    if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)) {
      const char* text = g_variant_get_string(handle, nullptr);
      // A plain string may hold anything, so its form is checked here. Later calls put the handle
      // where GVariant demands a valid object path.
      if (g_variant_is_object_path(text)) out = text;
    }
    g_variant_unref(handle);
  }
  return out;
}

Result<GDBusConnection*> open_private_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return fail(take_message(error));
  // The message-bus flag makes GDBus say Hello to the bus, which is how the connection gets its
  // unique name.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return fail(take_message(error));
  return connection;
}

void close_portal_connection(GDBusConnection*& connection, GMainContext* context, std::vector<unsigned>& subscriptions,
                             void* owner) {
  for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
  subscriptions.clear();
  // Must come before the close below, or closing the connection ourselves would reach the owner's
  // "closed" handler as if the bus had gone away.
  g_signal_handlers_disconnect_by_data(connection, owner);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  // FALSE means no waiting: the loop runs what is ready and ends at the first pass that dispatches
  // nothing.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_object_unref(std::exchange(connection, nullptr));
}

// The path can be worked out before the call is made, so a Response that overtakes the method
// reply can still be recognised.
std::string request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name);
  if (sender.starts_with(':')) sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + std::string(token);
}

// State shared by the owner and the portal thread. Callbacks and closures hold a plain pointer to
// it, which stays valid because ~PortalBus joins the thread before this object is destroyed.
struct PortalBus::Impl {
  explicit Impl(asio::any_io_executor executor) : channel(std::move(executor), 64), context(g_main_context_new()) {}
  ~Impl() { g_main_context_unref(context); }

  asio::experimental::concurrent_channel<void(boost::system::error_code, BusEvent)> channel;
  GMainContext* context;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex send_mutex;
  bool abandoned = false;  // under send_mutex: nobody reads events any more

  // Touched on the portal thread only.
  GDBusConnection* connection = nullptr;
  std::vector<guint> subscriptions;
  guint watch = 0;
  std::string owner;
  // Latched by portal_gone, since several callbacks can notice the same loss.
  bool gone = false;
  // Set once by begin_close; from then on the posted session, bind and watch calls do nothing.
  bool closing = false;
  // Close calls not yet answered; the loop stops when it returns to zero.
  int closes_pending = 0;
  GSource* tick = nullptr;
  GSource* close_limit = nullptr;

  void send(BusEvent event) {
    // Held through the whole send, so once the destructor has set `abandoned` under this lock, no
    // send is under way and no later one touches the channel.
    std::lock_guard lock(send_mutex);
    if (abandoned) return;
    // Never blocks: a full buffer queues the send, in order.
    send_from_thread(channel.get_executor(), [&] {
      channel.async_send(boost::system::error_code{}, std::move(event), asio::detached);
    });
  }

  // Runs `fn` on the portal thread (an idle source on its context, which wakes it up).
  void post(std::function<void()> fn) { post_to_context(context, std::move(fn)); }

  // Asks the loop to end after the current dispatch; callable from any thread.
  void stop() {
    // The flag is set before the wakeup, so the woken loop sees it. GLib remembers a wakeup that
    // arrives between the loop's test and its next wait, so that one is not lost.
    stopping = true;
    g_main_context_wakeup(context);
  }

  // --- the portal thread -----------------------------------------------------

  void run() {
    pthread_setname_np(pthread_self(), "portal");
    // Must precede open(): GDBus delivers callbacks to the context that is the thread's default
    // when the connection and subscriptions are made.
    g_main_context_push_thread_default(context);
    Result<std::string> unique = open();
    // Read before the result is moved into the event. A failed connection also sends Connected,
    // carrying the error, then skips the loop and goes straight to teardown.
    const bool connected = unique.has_value();
    send(Connected{std::move(unique)});
    if (connected) {
      tick = g_timeout_source_new(kTickMs);
      g_source_set_callback(
          tick,
          [](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->send(Tick{});
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(tick, context);
      while (!stopping) g_main_context_iteration(context, TRUE);
    }
    // Teardown runs callbacks that are still queued, and these may send events, so Finished has to
    // be sent after it.
    teardown();
    g_main_context_pop_thread_default(context);
    send(Finished{});
  }

  Result<std::string> open() {
    auto opened = open_private_session_bus();
    if (!opened) return fail(opened.error());
    connection = *opened;

    // Subscribed before any call, so a Response sent before the method reply is kept.
    // The sender in the match rule keeps other peers' broadcasts off this connection;
    // the session still checks every sender itself.
    auto subscribe = [this](const char* interface, const char* member, const char* path, GDBusSignalCallback callback) {
      // A null path matches any object, which Response and Closed need because each request and
      // session has its own path.
      subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kBusName, interface, member, path, nullptr,
                                                                 G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
    };
    subscribe(kRequestInterface, "Response", nullptr, &Impl::on_response);
    subscribe(kShortcutsInterface, "Activated", kPortalPath, &Impl::on_shortcut);
    subscribe(kShortcutsInterface, "Deactivated", kPortalPath, &Impl::on_shortcut);
    subscribe(kSessionInterface, "Closed", nullptr, &Impl::on_session_closed);
    g_signal_connect(connection, "closed", G_CALLBACK(&Impl::on_connection_closed), this);
    return std::string(g_dbus_connection_get_unique_name(connection));
  }

  // Runs on the portal thread after the loop, and copes with whatever was never created. The
  // sources go first, then the name watch, so closing the connection does not trigger
  // on_portal_vanished.
  void teardown() {
    for (GSource** source : {&tick, &close_limit}) {
      if (*source) {
        g_source_destroy(*source);
        // Destroying a source detaches it from the context; the reference from its creation is
        // ours and is dropped separately.
        g_source_unref(*source);
        *source = nullptr;
      }
    }
    if (watch) g_bus_unwatch_name(std::exchange(watch, 0));
    if (connection) close_portal_connection(connection, context, subscriptions, this);
  }

  void portal_gone() {
    if (gone) return;
    gone = true;
    send(PortalGone{});
  }

  // A method whose answer comes through a Request object: the reply is sent with its
  // sender, the bus name of the portal that will send the Response.
  void call_for_request(const char* method, GVariant* body) {
    // Built as a raw message because g_dbus_connection_call returns just the reply's body, without
    // the sender. The message takes over the floating `body`, and -1 selects GDBus's default
    // timeout.
    GDBusMessage* message = g_dbus_message_new_method_call(kBusName, kPortalPath, kShortcutsInterface, method);
    g_dbus_message_set_body(message, body);
    g_dbus_connection_send_message_with_reply(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
                                              &Impl::on_call_reply, this);
    g_object_unref(message);
  }

  // Turns each outcome into one CallReply. Without a reply (a timeout or a closed connection) the
  // sender stays empty; an error reply keeps its sender and carries the error text.
  static void on_call_reply(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    CallReply out;
    if (!reply) {
      out.request = fail(take_message(error));
    } else {
      const char* sender = g_dbus_message_get_sender(reply);
      out.sender = sender ? sender : "";
      GVariant* body = g_dbus_message_get_body(reply);
      if (g_dbus_message_to_gerror(reply, &error)) {
        out.request = fail(take_message(error));
      } else if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
        // "&o" borrows the path from the reply, so it is copied before the reply is released.
        const char* path = nullptr;
        g_variant_get(body, "(&o)", &path);
        out.request = std::string(path);
      } else {
        out.request = fail("the portal answered with an unexpected reply");
      }
      g_object_unref(reply);
    }
    static_cast<Impl*>(self)->send(std::move(out));
  }

  static void on_response(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                          GVariant* parameters, gpointer self) {
    // g_variant_get requires a matching type, so a signal of another shape is dropped before it is
    // unpacked.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    Response out;
    out.sender = sender ? sender : "";
    out.request = path;
    GVariant* results = nullptr;
    // "@a{sv}" hands over a new reference, released at the end of this method.
    g_variant_get(parameters, "(u@a{sv})", &out.code, &results);
    out.session_handle = response_session_handle(results);
    if (GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const char* id = nullptr;
      GVariant* info = nullptr;
      // g_variant_iter_next gives a new `info` reference each round, so it is released inside the
      // loop, even for entries over the limit. `id` is borrowed from the list and copied into
      // BoundShortcut.
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &info)) {
        if (out.shortcuts.size() < kMaxShortcuts) {
          const char* trigger = nullptr;
          BoundShortcut bound{id, ""};
          // A missing description, or one that is not a string, leaves the field empty and the
          // shortcut is kept.
          if (g_variant_lookup(info, "trigger_description", "&s", &trigger)) bound.trigger_description = bounded(trigger);
          out.shortcuts.push_back(std::move(bound));
        }
        g_variant_unref(info);
      }
      g_variant_unref(list);
    }
    g_variant_unref(results);
    static_cast<Impl*>(self)->send(std::move(out));
  }

  static void on_shortcut(GDBusConnection*, const char* sender, const char*, const char*, const char* member,
                          GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    // The two nulls skip the timestamp and the options.
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    // Both signals share this callback; the member name alone tells a press from a release.
    static_cast<Impl*>(self)->send(
        ShortcutSignal{sender ? sender : "", session, id, std::string_view(member) == "Activated"});
  }

  static void on_session_closed(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                                GVariant*, gpointer self) {
    // The signal is emitted on the session object, so its path is the session handle.
    static_cast<Impl*>(self)->send(SessionClosed{sender ? sender : "", path});
  }

  static void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    static_cast<Impl*>(self)->portal_gone();
  }

  static void on_portal_appeared(GDBusConnection*, const char*, const char* name_owner, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // GDBus also reports the current owner when the watch starts, so a portal replaced before then
    // is noticed: watching ":1.20" while ":1.31" owns the name sends PortalGone.
    if (!name_owner || impl->owner != name_owner) impl->portal_gone();
  }

  static void on_portal_vanished(GDBusConnection*, const char*, gpointer self) { static_cast<Impl*>(self)->portal_gone(); }

  // Runs on the portal thread. It sends the Close calls and returns; the loop keeps running until
  // the last answer or the time limit calls stop(). A second call has no effect.
  void begin_close(const std::optional<std::string>& request, const std::optional<std::string>& session) {
    if (closing) return;
    closing = true;
    if (connection && !g_dbus_connection_is_closed(connection)) {
      auto close = [this](const std::string& path, const char* interface) {
        ++closes_pending;
        // Never starts a portal just to close something in it.
        g_dbus_connection_call(
            connection, kBusName, path.c_str(), interface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kCloseLimitMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer self) {
              // Errors are ignored: a failed or timed-out Close counts as answered, so the count
              // still reaches zero.
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
              if (reply) g_variant_unref(reply);
              auto* impl = static_cast<Impl*>(self);
              // With a request and a session the count goes 2, 1, 0. Answers are dispatched after
              // begin_close has returned, so it cannot reach zero between the two calls.
              if (--impl->closes_pending == 0) impl->stop();
            },
            this);
      };
      // An invalid path is skipped, as it cannot be the target of a D-Bus call.
      if (request && g_variant_is_object_path(request->c_str())) close(*request, kRequestInterface);
      if (session && g_variant_is_object_path(session->c_str())) close(*session, kSessionInterface);
    }
    // Nothing was sent, so no answer would ever end the loop.
    if (closes_pending == 0) {
      stop();
      return;
    }
    close_limit = g_timeout_source_new(kCloseLimitMs);
    g_source_set_callback(
        close_limit,
        [](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->stop();
          // Removes the source from the context, but `close_limit` keeps its own reference for
          // teardown to release.
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(close_limit, context);
  }
};

PortalBus::PortalBus(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}

// Events are cut off first, so whatever the thread still sends while it ends is dropped. The
// thread is also joined here after a normal close(), which waits for Finished but does not join.
PortalBus::~PortalBus() {
  {
    std::lock_guard lock(impl_->send_mutex);
    impl_->abandoned = true;
  }
  impl_->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Task<Result<std::string>> PortalBus::connect() {
  // Call this once per object: assigning to a std::thread that is still joinable terminates the
  // program.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  for (;;) {
    BusEvent event = co_await next();
    // A failed connection comes back this way too, with its error inside the result.
    if (auto* connected = std::get_if<Connected>(&event)) co_return std::move(connected->unique_name);
    if (std::holds_alternative<Finished>(event)) co_return fail("the portal connection ended before it was made");
  }
}

Task<BusEvent> PortalBus::next() {
  // Finished is repeated on later calls, which would otherwise wait on a channel that gets no more
  // events.
  if (finished_) co_return Finished{};
  // as_tuple returns a channel error as a value instead of throwing; such an error is treated as
  // the end of the events.
  auto [error, event] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) {
    finished_ = true;
    co_return Finished{};
  }
  if (std::holds_alternative<Finished>(event)) finished_ = true;
  co_return std::move(event);
}

namespace {

// The one shortcut as the portal's a(sa{sv}) list.
GVariant* shortcut_list(const std::string& id, const std::string& description, const std::string& preferred_trigger) {
  GVariantBuilder info;
  g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(description.c_str()));
  g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(preferred_trigger.c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  // Adding `&info` ends that builder and consumes its contents, so neither builder needs clearing.
  g_variant_builder_add(&shortcuts, "(sa{sv})", id.c_str(), &info);
  // The result is a floating reference, which the caller's builder or tuple takes over.
  return g_variant_builder_end(&shortcuts);
}

}  // namespace

void PortalBus::create_session(const std::string& handle_token, const std::string& session_handle_token,
                               const std::string& id, const std::string& description,
                               const std::string& preferred_trigger) {
  // The strings are captured by value because the closure runs later on the portal thread, when
  // the caller's references may be gone.
  impl_->post([impl = impl_.get(), handle_token, session_handle_token, id, description, preferred_trigger] {
    // A call dropped here gets no CallReply, so a caller must not count on one once closing has
    // begun.
    if (!impl->connection || impl->closing) return;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_handle_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(id, description, preferred_trigger));
    impl->call_for_request("CreateSession", g_variant_new("(a{sv})", &options));
  });
}

void PortalBus::bind_shortcut(const std::string& session, const std::string& id, const std::string& description,
                              const std::string& preferred_trigger, const std::string& handle_token) {
  impl_->post([impl = impl_.get(), session, id, description, preferred_trigger, handle_token] {
    if (!impl->connection || impl->closing) return;
    if (!g_variant_is_object_path(session.c_str())) {
      // Reported like a failed method call, so the reader handles it the same way; the empty
      // sender shows that no portal answered.
      impl->send(CallReply{"", fail("the session handle is not an object path")});
      return;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
    // No parent window identifier: the desktop places its approval dialog itself.
    impl->call_for_request("BindShortcuts", g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(),
                                                          shortcut_list(id, description, preferred_trigger), "", &options));
  });
}

void PortalBus::watch_portal(const std::string& owner) {
  impl_->post([impl = impl_.get(), owner] {
    // The first watch stays in place; a later call with another owner is ignored.
    if (!impl->connection || impl->closing || impl->watch) return;
    // Set before the watch starts, because on_portal_appeared compares against it.
    impl->owner = owner;
    impl->watch = g_bus_watch_name_on_connection(impl->connection, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &Impl::on_portal_appeared, &Impl::on_portal_vanished, impl, nullptr);
  });
}

Task<void> PortalBus::close(std::optional<std::string> request, std::optional<std::string> session) {
  if (!impl_->thread.joinable()) co_return;
  // If connecting failed, the loop never runs this closure, but Finished is already in the channel
  // or on its way, so the wait below still ends.
  impl_->post([impl = impl_.get(), request = std::move(request), session = std::move(session)] {
    impl->begin_close(request, session);
  });
  while (!finished_) co_await next();
}

}  // namespace talvira::portal
