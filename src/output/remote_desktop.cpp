#include "output/remote_desktop.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "portal/portal_bus.h"
#include "portal/request.h"

namespace talvira {
namespace {

using portal::BusEvent;
using portal::PortalBus;
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kShiftLeft = 0xffe1;
constexpr auto kKeyboardWarmUp = std::chrono::milliseconds(200);
constexpr std::uint64_t kPropertiesCall = 1;
constexpr const char* kClosed = "the portal connection is closed";

// One typing run: key events sent one after the other from the bus thread, each once the
// previous one was answered. xdg-desktop-portal may handle the calls of one connection on
// several threads, so calls sent without waiting can reach the compositor out of order (a
// Shift release overtaken by the next key press types the rest of the text shifted);
// waiting for each answer keeps the order and still types hundreds of characters a second.
struct KeyRun {
  std::string session;
  std::string destination;
  std::uint64_t epoch = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;  // keysym, state (1 pressed)
  std::size_t next = 0;                                         // bus thread only
  PortalBus* bus = nullptr;                                     // set before the first event goes out

  std::mutex mutex;
  bool settled = false;  // under mutex
  std::promise<Status> done;

  void settle(Status status) {
    std::lock_guard lock(mutex);
    if (settled) return;
    settled = true;
    done.set_value(std::move(status));
  }

  void send_next() {
    const auto [keysym, state] = events[next++];
    bus->call(next, destination, kInterface, "NotifyKeyboardKeysym",
              g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, static_cast<gint32>(keysym), state));
  }
};

}  // namespace

struct RemoteDesktop::Impl {
  explicit Impl(std::function<void()> ended) : on_ended(std::move(ended)) {}

  std::function<void()> on_ended;

  // Shared between the bus thread (the watch, the key runs) and the callers, under `mutex`.
  // Never held while a PortalBus is shut: the bus thread holds a client's lock while it
  // hands that client an event, and the watch then takes this one.
  mutable std::mutex mutex;
  bool closing = false;
  std::string owner;                                // the portal's unique name, from the first reply
  std::optional<portal::Session> session;           // allowed and open
  std::optional<std::string> watched;               // the session the watch is for, allowed or not yet
  std::uint64_t session_epoch = 0;                  // raised whenever a session ends
  std::uint64_t warmed_epoch = ~std::uint64_t{0};   // the session whose keyboard exists
  std::vector<std::shared_ptr<PortalBus>> clients;  // the coroutines' buses, shut by close()
  std::vector<std::shared_ptr<KeyRun>> runs;        // settled by close()
  std::unique_ptr<PortalBus> watch;                 // Closed and the portal leaving

  // A bus for one coroutine's calls, registered so that close() ends its wait; null once
  // closing. It listens only to the portal this object already knows, if any.
  std::shared_ptr<PortalBus> client(const asio::any_io_executor& executor) {
    auto bus = std::make_shared<PortalBus>(executor);
    std::lock_guard lock(mutex);
    if (closing) return nullptr;
    if (!owner.empty()) bus->adopt_owner(owner);
    clients.push_back(bus);
    return bus;
  }

  void forget(const std::shared_ptr<PortalBus>& bus) {
    std::lock_guard lock(mutex);
    std::erase(clients, bus);
  }

  void learn_owner(const std::string& name) {
    std::lock_guard lock(mutex);
    if (owner.empty()) owner = name;
  }

  // Watches `session` (created, or allowed) from now on; replaces the earlier watch.
  void watch_session(const std::string& handle) {
    auto fresh = std::make_unique<PortalBus>([this](const BusEvent& event) { on_watch_event(event); });
    std::unique_ptr<PortalBus> old;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      fresh->adopt_owner(owner);
      fresh->watch_session(handle);
      watched = handle;
      old = std::exchange(watch, std::move(fresh));
    }
  }

  // On the bus thread: the session ends when the portal closes it or leaves.
  void on_watch_event(const BusEvent& event) {
    bool was_open = false;
    {
      std::lock_guard lock(mutex);
      if (auto* closed = std::get_if<portal::SessionClosed>(&event)) {
        if (closed->sender != owner || !watched || *watched != closed->session) return;
      } else if (std::holds_alternative<portal::PortalGone>(event)) {
        owner = "\x01gone";  // no sender matches any more
      } else {
        return;
      }
      watched.reset();
      was_open = session.has_value();
      if (session) session->ended();  // the desktop closed it, or nobody is left to
      session.reset();
      ++session_epoch;
    }
    if (was_open && on_ended) on_ended();
  }

  bool still(std::uint64_t epoch) {
    std::lock_guard lock(mutex);
    return !closing && session_epoch == epoch;
  }
};

RemoteDesktop::RemoteDesktop(std::function<void()> on_ended) : impl_(std::make_unique<Impl>(std::move(on_ended))) {}

RemoteDesktop::~RemoteDesktop() { close(); }

Task<Result<RemoteDesktopOffer>> RemoteDesktop::probe() {
  auto bus = impl_->client(co_await asio::this_coro::executor);
  if (!bus) co_return fail(kClosed);
  bus->read_properties(kPropertiesCall, kInterface);
  Result<RemoteDesktopOffer> out = fail(kClosed);
  for (;;) {
    BusEvent event = co_await bus->next();
    if (auto* properties = std::get_if<portal::Properties>(&event)) {
      if (!properties->values) {
        out = fail(properties->values.error());
      } else {
        auto types = properties->values->find("AvailableDeviceTypes");
        auto version = properties->values->find("version");
        if (types == properties->values->end()) out = fail("no RemoteDesktop portal");
        else
          out = RemoteDesktopOffer{(types->second & kKeyboard) != 0,
                                   version == properties->values->end() ? 0u : version->second};
      }
      break;
    }
    if (std::holds_alternative<portal::Finished>(event)) break;
  }
  impl_->forget(bus);
  co_return out;
}

Task<Consent> RemoteDesktop::request_session(std::optional<std::string> restore_token) {
  Task<Result<RemoteDesktopOffer>> probing = probe();
  auto offer = co_await std::move(probing);
  if (!offer || !offer->keyboard) co_return Consent{};
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->session) co_return Consent{ConsentOutcome::Allowed, std::nullopt};
    epoch = impl_->session_epoch;
  }
  auto bus = impl_->client(co_await asio::this_coro::executor);
  if (!bus) co_return Consent{};
  Task<Consent> asking = [](Impl& impl, PortalBus& bus, RemoteDesktopOffer offer, std::optional<std::string> token,
                            std::uint64_t epoch) -> Task<Consent> {
    auto unique = co_await bus.connect();
    if (!unique) co_return Consent{};

    portal::Request create(bus);
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create.token().c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(portal::fresh_token().c_str()));
      create.send(kInterface, "CreateSession", g_variant_new("(a{sv})", &options));
    }
    auto created = co_await create.response();
    impl.learn_owner(bus.owner());
    if (!created || !*created) co_return Consent{};
    if ((*created)->code != 0)
      co_return Consent{(*created)->code == 1 ? ConsentOutcome::Declined : ConsentOutcome::Failed, std::nullopt};
    if (!(*created)->session_handle) co_return Consent{};
    // Closed by the desktop when not allowed in the end.
    portal::Session session(*(*created)->session_handle);
    impl.watch_session(session.handle());
    bus.watch_session(session.handle());
    // The desktop closing the session, or the portal leaving, ends the wait.
    const std::string handle = session.handle();
    auto closed = [&bus, handle](const BusEvent& event) {
      auto* closed = std::get_if<portal::SessionClosed>(&event);
      return closed && closed->sender == bus.owner() && closed->session == handle;
    };
    auto refused = [](const Result<std::optional<portal::Response>>& answer) {
      const bool by_user = answer && *answer && (*answer)->code == 1;
      return Consent{by_user ? ConsentOutcome::Declined : ConsentOutcome::Failed, std::nullopt};
    };

    portal::Request select(bus);
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(select.token().c_str()));
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
      // Persistence exists from version 2 on; older portals refuse unknown options.
      if (offer.version >= 2) {
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (token) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
      }
      select.send(kInterface, "SelectDevices", g_variant_new("(oa{sv})", handle.c_str(), &options));
    }
    auto selected = co_await select.response(closed);
    if (!selected || !*selected || (*selected)->code != 0) co_return refused(selected);

    portal::Request start(bus);
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(start.token().c_str()));
      // No parent window identifier: the desktop places its dialog itself.
      start.send(kInterface, "Start", g_variant_new("(osa{sv})", handle.c_str(), "", &options));
    }
    // The desktop shows its dialog now; there is no time limit on the user.
    auto started = co_await start.response(closed);
    if (!started || !*started || (*started)->code != 0) co_return refused(started);
    // Allowed without the keyboard is no use for typing: the same as declined.
    if (((*started)->devices & kKeyboard) == 0) co_return Consent{ConsentOutcome::Declined, std::nullopt};
    {
      std::lock_guard lock(impl.mutex);
      // Closed or the portal leaving while the dialog was up ends it here.
      if (impl.session_epoch != epoch || impl.closing) co_return Consent{};
      impl.session = std::move(session);
    }
    co_return Consent{ConsentOutcome::Allowed, std::move((*started)->restore_token)};
  }(*impl_, *bus, *offer, std::move(restore_token), epoch);
  Consent consent = co_await std::move(asking);
  impl_->forget(bus);
  co_return consent;
}

bool RemoteDesktop::session_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session.has_value() && !impl_->closing;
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
  for (std::uint32_t keysym : keysyms) {
    run->events.emplace_back(keysym, 1u);
    run->events.emplace_back(keysym, 0u);
  }
  Impl& impl = *impl_;
  // Each answer sends the next event; the first refused one ends the run there, as on any
  // other keyboard.
  auto bus = std::make_unique<PortalBus>([&impl, run = run.get()](BusEvent event) {
    auto* reply = std::get_if<portal::MethodReply>(&event);
    if (!reply || reply->id != run->next) return;
    if (!reply->status) return run->settle(fail("the desktop refused a key"));
    if (!impl.still(run->epoch)) return run->settle(fail("the session ended"));
    if (run->next == run->events.size()) return run->settle({});
    run->send_next();
  });
  run->bus = bus.get();
  std::future<Status> done = run->done.get_future();
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.session || impl.closing) return fail("no allowed session");
    run->session = impl.session->handle();
    run->destination = impl.owner;
    run->epoch = impl.session_epoch;
    impl.runs.push_back(run);
  }
  run->send_next();
  Status status = done.get();
  {
    std::lock_guard lock(impl.mutex);
    std::erase(impl.runs, run);
  }
  bus.reset();  // no answer reaches the run after this
  if (status && !impl.still(run->epoch)) return fail("the desktop refused a key");
  return status ? Status{} : fail("the desktop refused a key");
}

void RemoteDesktop::close() {
  std::vector<std::shared_ptr<PortalBus>> clients;
  std::vector<std::shared_ptr<KeyRun>> runs;
  std::unique_ptr<PortalBus> watch;
  std::optional<portal::Session> session;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closing) return;
    impl_->closing = true;
    clients = impl_->clients;
    runs = impl_->runs;
    watch = std::move(impl_->watch);
    session = std::move(impl_->session);
    impl_->session.reset();
    ++impl_->session_epoch;
  }
  for (const auto& bus : clients) bus->shut();
  for (const auto& run : runs) run->settle(fail(kClosed));
  watch.reset();
  // The session closes itself at the portal as `session` goes.
}

}  // namespace talvira
