#include "output/remote_desktop.h"

#include <gio/gio.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/glib_post.h"
#include "portal/portal_bus.h"

namespace talvira {
namespace {

using portal::kBusName;
using portal::kPortalPath;
using portal::kRequestInterface;
using portal::kSessionInterface;
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr int kProbeLimitMs = 5000;
constexpr std::uint32_t kShiftLeft = 0xffe1;
constexpr auto kKeyboardWarmUp = std::chrono::milliseconds(200);
constexpr int kCloseLimitMs = 1000;
// Responses kept while their call's reply is still on its way; a flooding peer gets no
// further than this.
constexpr std::size_t kMaxResponses = 16;
// A restore token is an opaque string of a few dozen bytes.
constexpr std::size_t kMaxTokenBytes = 1024;

using portal::fresh_token;
using portal::take_message;

// One typing run: key events sent one after the other, each once the previous one was
// answered. xdg-desktop-portal may handle the calls of one connection on several threads,
// so calls sent without waiting can reach the compositor out of order (a Shift release
// overtaken by the next key press types the rest of the text shifted); waiting for each
// answer keeps the order and still types hundreds of characters a second.
struct KeyRun {
  std::string session;
  std::string destination;
  std::uint64_t epoch = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;  // keysym, state (1 pressed)
  std::size_t next = 0;
  bool done = false;    // under the Impl's mutex
  bool failed = false;  // under the Impl's mutex
};

struct PortalResponse {
  std::string sender;
  std::uint32_t code = 2;
  std::optional<std::string> session_handle;
  std::uint32_t devices = 0;
  std::optional<std::string> restore_token;
};

}  // namespace

struct RemoteDesktop::Impl {
  explicit Impl(std::function<void()> ended) : on_ended(std::move(ended)), context(g_main_context_new()) {}
  ~Impl() { g_main_context_unref(context); }

  std::function<void()> on_ended;
  GMainContext* context;
  std::thread thread;

  // Everything below is shared between the bus thread and the callers, under `mutex`.
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool stopping = false;
  std::optional<Result<std::string>> connected;  // the connection's unique name
  std::string owner;                              // the portal's unique name
  std::optional<std::string> session;             // allowed and open
  std::optional<std::string> pending_session;     // created, not yet allowed
  std::map<std::string, PortalResponse> responses;
  std::map<std::string, Result<std::string>> replies;  // call token -> request path
  std::uint64_t session_epoch = 0;  // raised whenever a session ends
  std::uint64_t warmed_epoch = ~std::uint64_t{0};  // the session whose keyboard exists

  // Touched on the bus thread only.
  GDBusConnection* connection = nullptr;
  std::vector<guint> subscriptions;
  guint watch = 0;

  // On the bus thread: sends the run's next key event; its answer sends the one after. The
  // first refused event ends the run there, as on any other keyboard.
  void send_key_event(const std::shared_ptr<KeyRun>& run) {
    auto finish = [this, &run](bool failed) {
      {
        std::lock_guard lock(mutex);
        run->failed = failed;
        run->done = true;
      }
      changed.notify_all();
    };
    if (run->next == run->events.size()) return finish(false);
    bool ended = false;
    {
      std::lock_guard lock(mutex);
      ended = stopping || session_epoch != run->epoch;
    }
    if (ended) return finish(true);
    const auto [keysym, state] = run->events[run->next++];
    auto* pending = new std::pair<Impl*, std::shared_ptr<KeyRun>>(this, run);
    g_dbus_connection_call(
        connection, run->destination.c_str(), kPortalPath, kInterface, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", run->session.c_str(), nullptr, static_cast<gint32>(keysym), state), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<Impl*, std::shared_ptr<KeyRun>>> pending(
              static_cast<std::pair<Impl*, std::shared_ptr<KeyRun>>*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) g_error_free(error);
          Impl* self = pending->first;
          if (!reply) {
            {
              std::lock_guard lock(self->mutex);
              pending->second->failed = true;
              pending->second->done = true;
            }
            self->changed.notify_all();
            return;
          }
          g_variant_unref(reply);
          self->send_key_event(pending->second);
        },
        pending);
  }

  // Runs `fn` on the bus thread.
  void post(std::function<void()> fn) { post_to_context(context, std::move(fn)); }

  // Starts the thread once and waits until the connection is made or failed.
  Result<std::string> ensure_connected() {
    std::unique_lock lock(mutex);
    if (stopping) return fail("the portal connection is closed");
    if (!started) {
      started = true;
      thread = std::thread([this] { run(); });
    }
    changed.wait(lock, [&] { return connected.has_value(); });
    return *connected;
  }

  void run() {
    pthread_setname_np(pthread_self(), "remote-desktop");
    g_main_context_push_thread_default(context);
    Result<std::string> unique = open();
    {
      std::lock_guard lock(mutex);
      connected = unique;
    }
    changed.notify_all();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      g_main_context_iteration(context, TRUE);
    }
    teardown();
    g_main_context_pop_thread_default(context);
  }

  Result<std::string> open() {
    auto opened = portal::open_private_session_bus();
    if (!opened) return fail(opened.error());
    connection = *opened;
    // Subscribed before any call, so a Response sent before its method reply is kept.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kBusName, kRequestInterface, "Response",
                                                               nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               &Impl::on_response, this, nullptr));
    subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kBusName, kSessionInterface, "Closed",
                                                               nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               &Impl::on_closed, this, nullptr));
    g_signal_connect(connection, "closed", G_CALLBACK(&Impl::on_connection_closed), this);
    return std::string(g_dbus_connection_get_unique_name(connection));
  }

  void teardown() {
    if (watch) g_bus_unwatch_name(std::exchange(watch, 0));
    if (!connection) return;
    std::optional<std::string> open_session;
    {
      std::lock_guard lock(mutex);
      open_session = session ? session : pending_session;
      session.reset();
      pending_session.reset();
    }
    if (open_session && !g_dbus_connection_is_closed(connection)) {
      GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, open_session->c_str(), kSessionInterface,
                                                    "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                    kCloseLimitMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    portal::close_portal_connection(connection, context, subscriptions, this);
  }

  // The allowed session is over, whoever ended it.
  void session_ended() {
    bool was_open = false;
    {
      std::lock_guard lock(mutex);
      was_open = session.has_value();
      session.reset();
      pending_session.reset();
      ++session_epoch;
    }
    changed.notify_all();
    if (was_open && on_ended) on_ended();
  }

  void portal_gone() {
    {
      std::lock_guard lock(mutex);
      owner = "\x01gone";  // no sender matches any more
    }
    session_ended();
  }

  static void on_response(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                          GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    PortalResponse out;
    out.sender = sender ? sender : "";
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &out.code, &results);
    out.session_handle = portal::response_session_handle(results);
    g_variant_lookup(results, "devices", "u", &out.devices);
    const char* token = nullptr;
    if (g_variant_lookup(results, "restore_token", "&s", &token) && token && *token &&
        std::char_traits<char>::length(token) <= kMaxTokenBytes)
      out.restore_token = token;
    g_variant_unref(results);
    {
      std::lock_guard lock(self->mutex);
      if (self->responses.size() >= kMaxResponses) return;
      self->responses.emplace(path, std::move(out));
    }
    self->changed.notify_all();
  }

  static void on_closed(GDBusConnection*, const char* sender, const char* path, const char*, const char*, GVariant*,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->mutex);
      const bool ours = sender && self->owner == sender &&
                        ((self->session && *self->session == path) || (self->pending_session && *self->pending_session == path));
      if (!ours) return;
    }
    self->session_ended();
  }

  static void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<Impl*>(data)->portal_gone();
  }

  static void on_name_appeared(GDBusConnection*, const char*, const char* name_owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    bool replaced = false;
    {
      std::lock_guard lock(self->mutex);
      replaced = !name_owner || self->owner != name_owner;
    }
    if (replaced) self->portal_gone();
  }

  static void on_name_vanished(GDBusConnection*, const char*, gpointer data) { static_cast<Impl*>(data)->portal_gone(); }

  // A method whose answer comes through a Request object. The method reply names the
  // request and, by its sender, the portal: the first such sender becomes the one peer
  // this object trusts.
  void call_for_request(const std::string& token, const char* method, GVariant* body) {
    post([this, token, method, body] {
      GDBusMessage* message = g_dbus_message_new_method_call(kBusName, kPortalPath, kInterface, method);
      g_dbus_message_set_body(message, body);
      g_variant_unref(body);
      auto* call = new std::pair<Impl*, std::string>(this, token);
      g_dbus_connection_send_message_with_reply(
          connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<Impl*, std::string>> call(static_cast<std::pair<Impl*, std::string>*>(data));
            Impl* self = call->first;
            GError* error = nullptr;
            GDBusMessage* reply =
                g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
            Result<std::string> out = fail("the portal did not answer");
            bool watch_now = false;
            if (!reply) {
              out = fail(take_message(error));
            } else {
              const char* sender = g_dbus_message_get_sender(reply);
              GVariant* reply_body = g_dbus_message_get_body(reply);
              if (g_dbus_message_to_gerror(reply, &error)) {
                out = fail(take_message(error));
              } else if (reply_body && g_variant_is_of_type(reply_body, G_VARIANT_TYPE("(o)"))) {
                const char* path = nullptr;
                g_variant_get(reply_body, "(&o)", &path);
                std::lock_guard lock(self->mutex);
                if (self->owner.empty() && sender) {
                  self->owner = sender;
                  watch_now = true;
                }
                if (sender && self->owner == sender)
                  out = std::string(path);
                else
                  out = fail("another peer answered for the portal");
              }
              g_object_unref(reply);
            }
            if (watch_now)
              self->watch = g_bus_watch_name_on_connection(self->connection, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                           &Impl::on_name_appeared, &Impl::on_name_vanished, self, nullptr);
            {
              std::lock_guard lock(self->mutex);
              self->replies.insert_or_assign(call->second, std::move(out));
            }
            self->changed.notify_all();
          },
          call);
      g_object_unref(message);
    });
  }

  // Waits for the Response to the call made with `token`, from the portal, for the
  // request that its reply named (or the path built from the token, for a Response that
  // came first). Nothing when the call failed, the portal left or the object is closing.
  std::optional<PortalResponse> await_response(const std::string& unique_name, const std::string& token,
                                               std::uint64_t epoch) {
    const std::string expected = portal::request_path(unique_name, token);
    std::unique_lock lock(mutex);
    std::optional<PortalResponse> found;
    bool failed = false;
    changed.wait(lock, [&] {
      if (stopping || session_epoch != epoch) return failed = true;
      auto reply = replies.find(token);
      if (reply == replies.end()) return false;
      if (!reply->second) return failed = true;
      for (const std::string& path : {expected, *reply->second}) {
        auto response = responses.find(path);
        if (response != responses.end() && response->second.sender == owner) {
          found = std::move(response->second);
          responses.erase(response);
          return true;
        }
      }
      return false;
    });
    replies.erase(token);
    if (failed) return std::nullopt;
    // Responses from other peers for our paths are dropped with the request.
    responses.erase(expected);
    return found;
  }
};

RemoteDesktop::RemoteDesktop(std::function<void()> on_ended) : impl_(std::make_unique<Impl>(std::move(on_ended))) {}

RemoteDesktop::~RemoteDesktop() { close(); }

Result<RemoteDesktopOffer> RemoteDesktop::probe() {
  auto unique = impl_->ensure_connected();
  if (!unique) return fail(unique.error());
  // Shared with the bus thread, which may still run the call after a close ended the wait.
  auto answer = std::make_shared<std::optional<Result<RemoteDesktopOffer>>>();
  impl_->post([impl = impl_.get(), answer] {
    GError* error = nullptr;
    // A desktop may start its portal on demand, so this call may activate it.
    GVariant* reply = g_dbus_connection_call_sync(impl->connection, kBusName, kPortalPath,
                                                  "org.freedesktop.DBus.Properties", "GetAll",
                                                  g_variant_new("(s)", kInterface), G_VARIANT_TYPE("(a{sv})"),
                                                  G_DBUS_CALL_FLAGS_NONE, kProbeLimitMs, nullptr, &error);
    Result<RemoteDesktopOffer> out = fail("no RemoteDesktop portal");
    if (!reply) {
      out = fail(take_message(error));
    } else {
      GVariant* properties = g_variant_get_child_value(reply, 0);
      std::uint32_t types = 0, version = 0;
      const bool has_types = g_variant_lookup(properties, "AvailableDeviceTypes", "u", &types);
      g_variant_lookup(properties, "version", "u", &version);
      if (has_types) out = RemoteDesktopOffer{(types & kKeyboard) != 0, version};
      g_variant_unref(properties);
      g_variant_unref(reply);
    }
    {
      std::lock_guard lock(impl->mutex);
      *answer = std::move(out);
    }
    impl->changed.notify_all();
  });
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return answer->has_value() || impl_->stopping; });
  if (!answer->has_value()) return fail("the portal connection is closed");
  return **answer;
}

Consent RemoteDesktop::request_session(const std::optional<std::string>& restore_token) {
  auto offer = probe();
  if (!offer || !offer->keyboard) return {};
  auto unique = impl_->ensure_connected();
  if (!unique) return {};
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->session) return Consent{ConsentOutcome::Allowed, std::nullopt};
    epoch = impl_->session_epoch;
  }
  // Closes the session that was not allowed (best effort) and reports why.
  auto give_up = [this](const std::string& session, bool by_user) {
    impl_->post([impl = impl_.get(), session] {
      if (!impl->connection) return;
      g_dbus_connection_call(impl->connection, kBusName, session.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, kCloseLimitMs, nullptr, nullptr, nullptr);
    });
    std::lock_guard lock(impl_->mutex);
    impl_->pending_session.reset();
    return Consent{by_user ? ConsentOutcome::Declined : ConsentOutcome::Failed, std::nullopt};
  };

  const std::string create_token = fresh_token();
  {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(fresh_token().c_str()));
    impl_->call_for_request(create_token, "CreateSession", g_variant_ref_sink(g_variant_new("(a{sv})", &options)));
  }
  auto created = impl_->await_response(*unique, create_token, epoch);
  if (!created) return {};
  if (created->code != 0) return Consent{created->code == 1 ? ConsentOutcome::Declined : ConsentOutcome::Failed, {}};
  if (!created->session_handle) return {};
  const std::string session = *created->session_handle;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->pending_session = session;
  }

  const std::string select_token = fresh_token();
  {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(select_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
    // Persistence exists from version 2 on; older portals refuse unknown options.
    if (offer->version >= 2) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (restore_token)
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token->c_str()));
    }
    impl_->call_for_request(select_token, "SelectDevices",
                            g_variant_ref_sink(g_variant_new("(oa{sv})", session.c_str(), &options)));
  }
  auto selected = impl_->await_response(*unique, select_token, epoch);
  if (!selected || selected->code != 0) return give_up(session, selected && selected->code == 1);

  const std::string start_token = fresh_token();
  {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(start_token.c_str()));
    // No parent window identifier: the desktop places its dialog itself.
    impl_->call_for_request(start_token, "Start",
                            g_variant_ref_sink(g_variant_new("(osa{sv})", session.c_str(), "", &options)));
  }
  // The desktop shows its dialog now; there is no time limit on the user.
  auto started = impl_->await_response(*unique, start_token, epoch);
  if (!started || started->code != 0) return give_up(session, started && started->code == 1);
  // Allowed without the keyboard is no use for typing: the same as declined.
  if ((started->devices & kKeyboard) == 0) return give_up(session, true);
  {
    std::lock_guard lock(impl_->mutex);
    // Closed or the portal leaving while the dialog was up ends it here.
    if (impl_->session_epoch != epoch || impl_->stopping) return {};
    impl_->pending_session.reset();
    impl_->session = session;
  }
  return Consent{ConsentOutcome::Allowed, started->restore_token};
}

bool RemoteDesktop::session_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session.has_value() && !impl_->stopping;
}

Status RemoteDesktop::type_keysyms(const std::vector<std::uint32_t>& keysyms) {
  if (keysyms.empty()) return {};
  bool first_run = false;
  {
    std::lock_guard lock(impl_->mutex);
    first_run = impl_->session && impl_->warmed_epoch != impl_->session_epoch;
    if (first_run) impl_->warmed_epoch = impl_->session_epoch;
  }
  // The compositor makes its virtual keyboard on a session's first key event and drops
  // the events that follow it for a moment. A Shift tap, which types nothing, makes it
  // before the text's first character.
  if (first_run) {
    if (Status warmed = send_keys({kShiftLeft}); !warmed) return warmed;
    std::this_thread::sleep_for(kKeyboardWarmUp);
  }
  return send_keys(keysyms);
}

Status RemoteDesktop::send_keys(const std::vector<std::uint32_t>& keysyms) {
  auto run = std::make_shared<KeyRun>();
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->session || impl_->stopping) return fail("no allowed session");
    run->session = *impl_->session;
    run->destination = impl_->owner;
    run->epoch = impl_->session_epoch;
  }
  for (std::uint32_t keysym : keysyms) {
    run->events.emplace_back(keysym, 1u);
    run->events.emplace_back(keysym, 0u);
  }
  impl_->post([impl = impl_.get(), run] { impl->send_key_event(run); });
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return run->done || impl_->stopping; });
  if (!run->done || run->failed || impl_->session_epoch != run->epoch) return fail("the desktop refused a key");
  return {};
}

void RemoteDesktop::close() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  g_main_context_wakeup(impl_->context);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace talvira
