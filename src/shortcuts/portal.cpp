#include "shortcuts/portal.h"

#include <gio/gio.h>

#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "dictation/controller.h"
#include "portal/portal_bus.h"
#include "portal/request.h"
#include "shortcuts/desktop_shortcuts.h"
#include "shortcuts/gnome_keybinding.h"
#include "shortcuts/shortcut_state.h"
#include "spine/preferences_file.h"
#include "spine/shortcut.h"

namespace talvira {
namespace {

using portal::BusEvent;
using portal::fresh_token;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// How a session that bound nothing ended: the user said no in the desktop's dialog, or the
// desktop answered with no shortcut at all.
constexpr std::string_view kUserDeclined = "the user declined the shortcut";
constexpr std::string_view kBoundNothing = "the desktop bound no shortcut";

bool is_current(App& app, std::uint64_t generation) { return app.state().shortcut_generation.load() == generation; }

// The one shortcut as the portal's a(sa{sv}) list.
GVariant* shortcut_list(const std::string& id, const std::string& description, const std::string& preferred_trigger) {
  GVariantBuilder info;
  g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(description.c_str()));
  g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(preferred_trigger.c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", id.c_str(), &info);
  return g_variant_builder_end(&shortcuts);
}

// One session with the portal, read top to bottom. What it leaves open (a request still
// waiting, the session) closes itself at the portal when the object goes.
class PortalSession {
 public:
  PortalSession(App& app, portal::PortalBus& bus, std::uint64_t generation)
      : app_(app), bus_(bus), generation_(generation) {}

  Task<Status> run(const std::string& shortcut) {
    const std::string trigger = preferred_trigger(shortcut);
    const std::string id(kPortalShortcutId);
    const std::string description(kPortalShortcutDescription);
    auto unique_name = co_await bus_.connect();
    if (!unique_name) co_return fail(unique_name.error());
    // Subscribed before any call, so no press of the bound shortcut is missed.
    bus_.watch_shortcuts();

    portal::Request create(bus_);
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create.token().c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(fresh_token().c_str()));
      // KDE Plasma 5.27 registers a shortcut only from CreateSession's own list; other
      // portals ignore it.
      g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(id, description, trigger));
      create.send(portal::kShortcutsInterface, "CreateSession", g_variant_new("(a{sv})", &options));
    }
    auto created = co_await create.response(retired());
    if (!created) co_return fail(created.error());
    if (!*created) co_return Status{};  // retired meanwhile
    if ((*created)->code != 0) co_return fail("the desktop refused the shortcut session");
    if (!(*created)->session_handle) co_return fail("the desktop sent no session handle");
    session_ = portal::Session(*(*created)->session_handle);
    bus_.watch_session(session_.handle());

    portal::Request bind(bus_);
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(bind.token().c_str()));
      // No parent window identifier: the desktop places its approval dialog itself.
      bind.send(portal::kShortcutsInterface, "BindShortcuts",
                g_variant_new("(o@a(sa{sv})sa{sv})", session_.handle().c_str(), shortcut_list(id, description, trigger),
                              "", &options));
    }
    // The desktop may show its approval dialog now; there is no time limit.
    auto bound = co_await bind.response(retired());
    if (!bound) co_return fail(bound.error());
    if (!*bound) co_return Status{};
    if ((*bound)->code == 1) co_return fail(std::string(kUserDeclined));
    if ((*bound)->code != 0) co_return fail("the desktop declined the shortcut");
    if (!is_current(app_, generation_)) co_return Status{};
    if ((*bound)->shortcuts.empty()) co_return fail(std::string(kBoundNothing));
    std::string trigger_description = (*bound)->shortcuts.front().trigger_description;
    co_await remember_approval(trigger_description);
    // The file write above gave a newer apply_shortcut time to take over.
    if (!set_shortcut_state_for(app_, generation_, true, trigger_description)) co_return Status{};

    co_await forward_signals();
    co_return Status{};
  }

 private:
  // Ends a request's wait at the first tick after a newer generation took over. Shortcut
  // signals and Closed cannot be ours before the shortcut is bound.
  std::function<bool(const BusEvent&)> retired() {
    return [this](const BusEvent& event) {
      return std::holds_alternative<portal::Tick>(event) && !is_current(app_, generation_);
    };
  }

  // The user approved a shortcut: remember it in the settings so the next start
  // reconnects. The file is written while the settings lock is held (on the blocking
  // pool, never on the runtime), so a save_settings cannot interleave with it.
  Task<void> remember_approval(std::string& description) {
    struct Outcome {
      std::optional<Settings> saved;
      bool failed = false;
    };
    App& app = app_;
    // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
    auto write = [&app]() {
      Outcome out;
      auto lock = app.state().settings.lock();
      Settings& current = app.state().settings.unsafe_value();
      if (current.wayland_shortcut_enabled) return out;
      Settings copy = current;
      copy.wayland_shortcut_enabled = true;
      auto path = settings_path(app.config());
      if (!path || !write_settings(copy, *path)) {
        out.failed = true;
        return out;
      }
      current = copy;
      out.saved = std::move(copy);
      return out;
    };
    Outcome outcome = co_await app.runtime().run_blocking(std::move(write));
    if (outcome.saved) emit_settings_state(app, *outcome.saved);
    if (outcome.failed) description += kThisSessionOnly;
  }

  // Presses and releases go to the shortcut handler until the session ends or a newer
  // generation takes over.
  Task<void> forward_signals() {
    for (;;) {
      BusEvent event = co_await bus_.next();
      if (auto* signal = std::get_if<portal::ShortcutSignal>(&event)) {
        // Only the portal's own signals for this session and this shortcut count. They
        // reach the shortcut handler on the main thread, in order, as the X11 shortcut's
        // presses and the record button do.
        if (signal->sender == bus_.owner() && signal->session == session_.handle() && signal->id == kPortalShortcutId) {
          App& app = app_;
          const bool pressed = signal->pressed;
          app.post_to_main([&app, pressed] { handle_shortcut(app, pressed); });
        }
      } else if (std::holds_alternative<portal::Tick>(event)) {
        if (!is_current(app_, generation_)) co_return;
      } else if (auto* closed = std::get_if<portal::SessionClosed>(&event)) {
        if (closed->sender == bus_.owner() && closed->session == session_.handle()) {
          session_.ended();  // the desktop closed it already
          ended();
          co_return;
        }
      } else if (std::holds_alternative<portal::PortalGone>(event) || std::holds_alternative<portal::Finished>(event)) {
        session_.ended();  // nobody left to close it with
        ended();
        co_return;
      }
    }
  }

  // The desktop or the bus ended the session: a recording held through the shortcut can
  // no longer be released, so it is cancelled rather than transcribed. The cancel goes
  // through the main thread behind any press still queued there, so that press cannot
  // start a recording after it.
  void ended() {
    if (!is_current(app_, generation_)) return;
    App& app = app_;
    app.post_to_main([&app] { cancel_dictation(app); });
    set_shortcut_state_for(app_, generation_, false, std::string(kShortcutSessionEnded));
  }

  App& app_;
  portal::PortalBus& bus_;
  const std::uint64_t generation_;
  portal::Session session_;
};

Task<void> portal_session_task(App& app, std::string shortcut, std::uint64_t generation) {
  Status outcome;
  try {
    Task<Status> session = run_portal_session(app, std::move(shortcut), generation);
    outcome = co_await std::move(session);
  } catch (const std::exception&) {
    outcome = fail("the portal session failed");
  }
  if (outcome) co_return;
  const bool declined = outcome.error() == kUserDeclined;
  if (!declined && is_gnome_session() && gnome_keybindings_available()) {
    // A portal that cannot bind is no route: GNOME's own settings are offered instead.
    portal_cannot_bind();
    set_shortcut_state_for(app, generation, false, std::string(kPortalCannotBind));
    co_return;
  }
  set_shortcut_state_for(app, generation, false,
                         std::string(outcome.error() == kBoundNothing ? kNoShortcutApproved : kNoGlobalShortcuts));
}

}  // namespace

std::string preferred_trigger(std::string_view shortcut) {
  // Built from the parsed combination, so every spelling the settings accept gives the
  // upper-case modifier names KDE needs ("ctrl+alt+k" there silently binds nothing).
  if (auto parsed = parse_shortcut(shortcut)) {
    std::string trigger;
    // In the order the main window writes them: Command, Control, Alt, Shift.
    if (parsed->modifiers & kSuper) trigger += "SUPER+";
    if (parsed->modifiers & kControl) trigger += "CTRL+";
    if (parsed->modifiers & kAlt) trigger += "ALT+";
    if (parsed->modifiers & kShift) trigger += "SHIFT+";
    return trigger + (parsed->key == "Space" ? "space" : parsed->key);
  }
  std::string trigger(shortcut);
  replace_all(trigger, "Control", "CTRL");
  replace_all(trigger, "Command", "SUPER");
  replace_all(trigger, "Alt", "ALT");
  replace_all(trigger, "Shift", "SHIFT");
  replace_all(trigger, "Space", "space");
  return trigger;
}

void start_portal_session(App& app, std::string shortcut, std::uint64_t generation) {
  app.spawn(portal_session_task(app, std::move(shortcut), generation));
}

Task<Status> run_portal_session(App& app, std::string shortcut, std::uint64_t generation) {
  // The ticks let a waiting session notice within 200 ms that a newer one took over.
  portal::PortalBus bus(co_await asio::this_coro::executor, portal::PortalBus::Ticks::Every200ms);
  PortalSession session(app, bus, generation);
  Status outcome = co_await session.run(shortcut);
  co_return outcome;
}

}  // namespace talvira
