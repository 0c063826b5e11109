#include "media/media_pause.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/glib_post.h"
#include "core/glib_ref.h"
#include "core/running_threads.h"

namespace talvira {
namespace {

// A player has this long to answer each question; one that takes longer is left alone.
constexpr int kPlayerLimitMs = 200;
// The bus itself answers ListNames at once; this only bounds a bus that hangs.
constexpr int kBusLimitMs = 1000;
// A bound on what the bus may hand us: a desktop runs a few players, not hundreds.
constexpr std::size_t kMaxPlayers = 64;
constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// One player a dictation paused, known by its unique bus name: every later call goes
// there, so a player that quit and started again under the same name is not ours.
// Touched on the media thread only.
struct Player {
  enum class Hold {
    Pausing,  // Pause sent; the player has not said Paused yet
    Paused,   // paused by us and untouched since
    Users,    // changed since (by the user, or it refused the pause): never resumed
  };

  std::string owner;
  Hold hold = Hold::Pausing;
  guint subscription = 0;

  // A PlaybackStatus the player announced. "Playing" before it took our Pause is the
  // status it had; any change after it said Paused, and a stop at any time, is the user's,
  // and stays so even when the player is paused again by the time the dictation ends.
  void heard(std::string_view status) {
    if (status == "Paused") {
      if (hold == Hold::Pausing) hold = Hold::Paused;
    } else if (status != "Playing" || hold == Hold::Paused) {
      hold = Hold::Users;
    }
  }
};
using PlayerRef = std::shared_ptr<Player>;

// One dictation's pause, from the press until the players it paused play on again.
// Made on the caller's thread, then touched on the media thread only.
struct Session {
  GObjectRef<GDBusConnection> connection;  // the one its players were paused on
  std::vector<PlayerRef> players;
  // Quitting waits for the resume to be sent, within its limit.
  std::shared_ptr<RunningThread> running = running_thread();

  bool knows(const std::string& owner) const {
    return std::ranges::any_of(players, [&](const PlayerRef& p) { return p->owner == owner; });
  }

  // The pause is over: nothing of it stays on the bus.
  void finish() {
    for (const PlayerRef& player : players)
      if (player->subscription)
        g_dbus_connection_signal_unsubscribe(connection.get(), std::exchange(player->subscription, 0));
    players.clear();
    connection.reset();
    running.reset();
  }
};
using SessionRef = std::shared_ptr<Session>;

// Ends a step of the media thread when its last holder goes: each call a step makes
// holds one, so the step is over once the last of its replies or timeouts is in.
class StepEnd {
 public:
  explicit StepEnd(std::function<void()> done) : done_(std::move(done)) {}
  ~StepEnd() { done_(); }
  StepEnd(const StepEnd&) = delete;
  StepEnd& operator=(const StepEnd&) = delete;

 private:
  std::function<void()> done_;
};
using StepEndRef = std::shared_ptr<StepEnd>;

// A step gets the current connection (null when there is no session bus).
using Step = std::function<void(GDBusConnection*, StepEndRef)>;

// The process's one media thread: started by the first pause, ended at exit. Every GDBus
// call, subscription and reply of the pauses happens here, on a GLib main context of its
// own, with a private connection to the session bus (its own unique name and its own
// subscriptions; a bus that goes away ends only the pauses, where GIO's shared
// connection would end the whole process). A connection the bus closed is replaced on the
// next use. Steps run one after another: a dictation's resume comes after its own pause,
// and the next dictation's pause after the resume under way, so it never reads a player
// as "Paused" just before that resume plays it.
class MediaThread {
 public:
  static MediaThread& get() {
    static MediaThread media;
    return media;
  }

  // From any thread: queues `step`, which runs once every step queued before it ended.
  void queue(Step step) {
    post_to_context(
        context_,
        [this, step = std::move(step)]() mutable {
          steps_.push_back(std::move(step));
          if (!stepping_) next();
        },
        kGlibDefaultPriority);
  }

 private:
  MediaThread() : context_(g_main_context_new()) {
    thread_ = std::thread([this] { run(); });
  }
  ~MediaThread() {
    stopping_ = true;
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    g_main_context_unref(context_);
  }

  void run() {
    pthread_setname_np(pthread_self(), "media");
    g_main_context_push_thread_default(context_);
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    // The calls the closed connection failed finish here, so nothing stays queued.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    steps_.clear();
    connection_.reset();
    g_main_context_pop_thread_default(context_);
  }

  // On the media thread.
  void next() {
    stepping_ = !steps_.empty() && !stopping_;
    if (!stepping_) return;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // The next step starts from the loop, not from inside the reply that ended this one.
    auto end = std::make_shared<StepEnd>([this] {
      post_to_context(
          context_, [this] { next(); }, kGlibDefaultPriority);
    });
    step(connection(), std::move(end));
  }

  // On the media thread: the connection, made (again, when the bus closed the last one)
  // on demand; null when there is no session bus.
  GDBusConnection* connection() {
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_.get();
    connection_.reset();
    const GCharsRef<> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!address) return nullptr;
    connection_ = take_gobject(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    return connection_.get();
  }

  GMainContext* context_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Touched on the media thread only.
  GObjectRef<GDBusConnection> connection_;
  std::deque<Step> steps_;
  bool stepping_ = false;
};

// --- the questions to the bus and the players, answered on the media thread -----------

using CallReply = std::function<void(GVariant* reply, const GError* error)>;

// Calls `method` and hands `then` the reply, or null and the error (a timeout among them).
void call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
          const char* method, const GVariantType* reply_type, int limit_ms, CallReply then) {
  g_dbus_connection_call(
      connection, destination, path, interface, method, nullptr, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<CallReply> then(static_cast<CallReply*>(data));
        GErrorRef error;
        const GVariantRef reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_arg(error)));
        (*then)(reply.get(), error.get());
      },
      new CallReply(std::move(then)));
}

// `owner`: the unique name that answered; `status`: empty when no answer came in time.
using StatusReply = std::function<void(const std::string& owner, const std::string& status)>;

// Reads the PlaybackStatus of the player at `name` (well-known or unique). The unique
// name comes from the reply's sender, which the bus sets.
void read_status(GDBusConnection* connection, const std::string& name, StatusReply then) {
  const auto message =
      take_gobject(g_dbus_message_new_method_call(name.c_str(), kPlayerPath, kPropertiesInterface, "Get"));
  g_dbus_message_set_body(message.get(), g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"));
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  g_dbus_connection_send_message_with_reply(
      connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, kPlayerLimitMs, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<StatusReply> then(static_cast<StatusReply*>(data));
        const auto reply =
            take_gobject(g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, nullptr));
        GErrorRef error;
        if (!reply || g_dbus_message_to_gerror(reply.get(), out_arg(error))) return (*then)("", "");
        const char* sender = g_dbus_message_get_sender(reply.get());
        GVariant* body = g_dbus_message_get_body(reply.get());
        if (!sender || !body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) return (*then)("", "");
        GVariant* value_raw = nullptr;
        g_variant_get(body, "(v)", &value_raw);
        const GVariantRef value(value_raw);
        if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return (*then)("", "");
        (*then)(sender, g_variant_get_string(value.get(), nullptr));
      },
      new StatusReply(std::move(then)));
}

// org.freedesktop.DBus.Properties::PropertiesChanged of a paused player.
void on_properties_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const char* interface = nullptr;
  GVariant* changed_raw = nullptr;
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed_raw, nullptr);
  const GVariantRef changed(changed_raw);
  const char* status = nullptr;
  if (std::string_view(interface) == kPlayerInterface &&
      g_variant_lookup(changed.get(), "PlaybackStatus", "&s", &status))
    (*static_cast<PlayerRef*>(data))->heard(status);
}

// The names of the players on the bus, from ListNames' reply.
std::vector<std::string> player_names(GVariant* reply) {
  std::vector<std::string> out;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const char* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name))
    if (std::string_view(name).starts_with(kPlayerPrefix) && std::string_view(name).size() > kPlayerPrefix.size() &&
        out.size() < kMaxPlayers)
      out.emplace_back(name);
  g_variant_iter_free(names);
  return out;
}

// Pauses the playing player `owner`, watching its status from before the Pause on.
void pause_player(Session& session, const std::string& owner, const StepEndRef& end) {
  GDBusConnection* connection = session.connection.get();
  auto player = std::make_shared<Player>();
  player->owner = owner;
  // Subscribed first: the bus has the match before the player gets the Pause, so its
  // Paused announcement is seen.
  player->subscription = g_dbus_connection_signal_subscribe(
      connection, owner.c_str(), kPropertiesInterface, "PropertiesChanged", kPlayerPath, kPlayerInterface,
      G_DBUS_SIGNAL_FLAGS_NONE, &on_properties_changed, new PlayerRef(player),
      [](gpointer data) { delete static_cast<PlayerRef*>(data); });
  session.players.push_back(player);
  call(connection, owner.c_str(), kPlayerPath, kPlayerInterface, "Pause", nullptr, kPlayerLimitMs,
       [player, end](GVariant*, const GError* error) {
         // One that refused (it cannot pause, or it quit) is not ours to resume; one that
         // was only slow may pause yet, so the resume looks at it again.
         if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) player->hold = Player::Hold::Users;
       });
}

// The pause step: every player's status asked at once; the playing ones paused.
void pause_players(GDBusConnection* connection, const SessionRef& session, StepEndRef queue_end) {
  // A pause that paused nothing is over when its step is.
  auto end = std::make_shared<StepEnd>([session, queue_end = std::move(queue_end)] {
    if (session->players.empty()) session->finish();
  });
  if (!connection) return;
  session->connection = wrap_gobject(connection);
  call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
       G_VARIANT_TYPE("(as)"), kBusLimitMs, [session, end](GVariant* reply, const GError*) {
         if (!reply) return;
         for (const std::string& name : player_names(reply)) {
           read_status(session->connection.get(), name,
                       [session, end](const std::string& owner, const std::string& status) {
                         // Two names of one player are one player.
                         if (status == "Playing" && !session->knows(owner)) pause_player(*session, owner, end);
                       });
         }
       });
}

// The resume step: each player still ours is asked again and played if it is paused.
void resume_players(const SessionRef& session, StepEndRef queue_end) {
  auto end = std::make_shared<StepEnd>([session, queue_end = std::move(queue_end)] { session->finish(); });
  for (const PlayerRef& player : session->players) {
    if (player->hold == Player::Hold::Users) continue;
    read_status(session->connection.get(), player->owner,
                [session, player, end](const std::string&, const std::string& status) {
                  // A player that quit meanwhile does not answer, and is forgotten.
                  if (status != "Paused" || player->hold == Player::Hold::Users) return;
                  call(session->connection.get(), player->owner.c_str(), kPlayerPath, kPlayerInterface, "Play", nullptr,
                       kPlayerLimitMs, [end](GVariant*, const GError*) {});
                });
  }
}

// The dictation's side of one pause: asks for the resume once, when called or else when
// the last copy of the action goes (a dictation task destroyed at quit still lets its
// players play on). Lives with the action's copies, on whichever thread holds them.
class PauseHandle {
 public:
  explicit PauseHandle(SessionRef session) : session_(std::move(session)) {}
  ~PauseHandle() { resume(); }
  PauseHandle(const PauseHandle&) = delete;
  PauseHandle& operator=(const PauseHandle&) = delete;

  void resume() {
    if (resumed_.exchange(true)) return;
    MediaThread::get().queue(
        [session = session_](GDBusConnection*, StepEndRef end) { resume_players(session, std::move(end)); });
  }

 private:
  SessionRef session_;
  std::atomic<bool> resumed_{false};
};

}  // namespace

std::function<void()> pause_playing_media(App&) {
  auto session = std::make_shared<Session>();
  MediaThread::get().queue(
      [session](GDBusConnection* connection, StepEndRef end) { pause_players(connection, session, std::move(end)); });
  return [handle = std::make_shared<PauseHandle>(std::move(session))] { handle->resume(); };
}

}  // namespace talvira
