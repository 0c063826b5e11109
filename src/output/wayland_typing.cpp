#include "output/wayland_typing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "output/delivery.h"
#include "output/keyboard.h"
#include "output/remote_desktop.h"
#include "secrets/secret_store.h"
#include "spine/presentation.h"

namespace talvira {

inline constexpr std::string_view kTypingNotAllowed =
    "Typing into other apps was not allowed. Use clipboard mode, or try again.";
inline constexpr std::string_view kTypingUnavailable =
    "Your desktop does not offer typing into other apps. Use clipboard mode instead.";
inline constexpr std::string_view kTypingRequestRunning = "Your desktop is already asking about typing.";

class WaylandTyping : public std::enable_shared_from_this<WaylandTyping> {
 public:
  WaylandTyping(App& app, WaylandTypingDevices devices) : app_(app), devices_(std::move(devices)) {}
  ~WaylandTyping() {
    std::shared_ptr<RemoteDesktop> remote;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      remote = remote_;
    }
    // Ends a consent that still waits for the user: its task then ends as failed.
    if (remote) remote->close();
  }

  enum class Offer { Unknown, Missing, Offered };

  std::string state() {
    std::shared_ptr<RemoteDesktop> remote;
    {
      std::lock_guard lock(mutex_);
      if (offer_ == Offer::Unknown) {
        if (probing_) return "manual";
        probing_ = true;
      } else if (offer_ == Offer::Missing) {
        return "manual";
      } else {
        remote = remote_;
        if (!remote) return "not_granted";
      }
    }
    if (!remote) {
      // Started without the lock: on the runtime thread the probe's task begins at once.
      start_probe();
      return "manual";
    }
    return remote->session_open() ? "granted" : "not_granted";
  }

  // Whether the portal offers a keyboard (asked at most up to the probe's limit).
  Task<Offer> offer_now() {
    {
      std::lock_guard lock(mutex_);
      if (offer_ != Offer::Unknown) co_return offer_;
    }
    Task<Offer> probing = probe();
    co_return co_await std::move(probing);
  }

  // Starts a consent as a task of its own (the user may take any time to answer; the
  // task holds no thread meanwhile); `done` gets the outcome, on the runtime. The task
  // holds the portal object, not this one, so destroying this one ends the wait.
  bool start_consent(std::function<void(Consent)> done) {
    {
      std::lock_guard lock(mutex_);
      if (closing_ || requesting_) return false;
      requesting_ = true;
    }
    app_.spawn(consent(app_, weak_from_this(), fresh_remote(), devices_.token_store, std::move(done)));
    return true;
  }

  std::shared_ptr<RemoteDesktop> remote() {
    std::lock_guard lock(mutex_);
    return remote_;
  }

  const WaylandTypingDevices& devices() const { return devices_; }

  // The state follows the consent; not while the application ends.
  void finish_consent(const Consent&) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
    }
    publish_permissions(app_);
  }

 private:
  void start_probe() {
    // The probe's task keeps this object alive in its frame, which ends with the task even
    // when the runtime stops before the probe runs.
    app_.spawn([](std::shared_ptr<WaylandTyping> self) -> Task<void> {
      Task<void> probing = self->probe_and_restore();
      co_await std::move(probing);
    }(shared_from_this()));
  }

  Task<Offer> probe() {
    auto remote = fresh_remote();
    Task<Result<RemoteDesktopOffer>> asking = remote->probe();
    auto offer = co_await std::move(asking);
    const Offer now = offer && offer->keyboard ? Offer::Offered : Offer::Missing;
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      changed = offer_ != now;
      offer_ = now;
      probing_ = false;
    }
    if (changed) publish_permissions(app_);
    co_return now;
  }

  // At start: with a stored restore token, reconnect without asking.
  Task<void> probe_and_restore() {
    Task<Offer> probing = probe();
    if (co_await std::move(probing) != Offer::Offered) co_return;
    Task<std::optional<std::string>> reading = stored_token(app_, devices_.token_store);
    if (!co_await std::move(reading)) co_return;
    start_consent([weak = weak_from_this()](const Consent& consent) {
      if (auto self = weak.lock()) self->finish_consent(consent);
    });
  }

  // The stored restore token, read on the blocking pool (the Secret Service may take a while).
  static Task<std::optional<std::string>> stored_token(App& app, std::shared_ptr<SecretStore> store) {
    if (!store) co_return std::nullopt;
    // Only a plain pointer travels in the lambda: g++ 12 destroys run_blocking's argument
    // twice, which breaks owning captures. `store` in this frame keeps it alive.
    SecretStore* secrets = store.get();
    auto read = [secrets]() -> std::optional<std::string> {
      auto token = secrets->read();
      if (!token || token->empty()) return std::nullopt;
      return *token;
    };
    co_return co_await app.runtime().run_blocking(std::move(read));
  }

  // A new portal object unless the current one holds an open session; the one before is
  // closed, so a portal that went away leaves nothing behind.
  std::shared_ptr<RemoteDesktop> fresh_remote() {
    std::shared_ptr<RemoteDesktop> old;
    std::shared_ptr<RemoteDesktop> current;
    {
      std::lock_guard lock(mutex_);
      if (remote_ && remote_->session_open()) return remote_;
      old = std::move(remote_);
      App& app = app_;
      remote_ = std::make_shared<RemoteDesktop>([&app] { publish_permissions(app); });
      if (closing_) remote_->close();
      current = remote_;
    }
    if (old) old->close();
    return current;
  }

  // One request, so at most one dialog: a stale token makes the desktop ask, and the
  // user's answer to that dialog is the answer (a decline is not followed by a second
  // dialog; the user asks again from the setup card when they want to).
  //
  // The stored token follows what the desktop did with it. A token is good for one
  // restore, so once Start has used it, it is replaced by the new one or removed (kept,
  // it would bring up a dialog at the next login that nobody asked for). A decline means
  // the desktop did not honour it (a valid token skips the dialog): removed. A failure on
  // the way (the portal restarting, a call failing) says nothing about the token: kept.
  static Task<void> consent(App& app, std::weak_ptr<WaylandTyping> typing, std::shared_ptr<RemoteDesktop> remote,
                            std::shared_ptr<SecretStore> store, std::function<void(Consent)> done) {
    Consent outcome;
    try {
      if (remote->session_open()) {
        outcome = Consent{ConsentOutcome::Allowed, std::nullopt};
      } else {
        Task<std::optional<std::string>> reading = stored_token(app, store);
        const std::optional<std::string> token = co_await std::move(reading);
        Task<Consent> asking = remote->request_session(token);
        outcome = co_await std::move(asking);
        if (store) {
          SecretStore* secrets = store.get();
          const Consent* answer = &outcome;
          const std::optional<std::string>* used = &token;
          auto keep = [secrets, answer, used] {
            if (answer->outcome == ConsentOutcome::Allowed && answer->restore_token)
              (void)secrets->write(*answer->restore_token);
            else if (*used && answer->outcome != ConsentOutcome::Failed) (void)secrets->remove();
            return 0;
          };
          co_await app.runtime().run_blocking(std::move(keep));
        }
      }
    } catch (const std::exception&) {
      outcome = Consent{};
    }
    if (auto self = typing.lock()) {
      std::lock_guard lock(self->mutex_);
      self->requesting_ = false;
    }
    done(std::move(outcome));
  }

  App& app_;
  WaylandTypingDevices devices_;
  std::mutex mutex_;
  Offer offer_ = Offer::Unknown;
  bool probing_ = false;
  bool requesting_ = false;
  bool closing_ = false;
  std::shared_ptr<RemoteDesktop> remote_;
};

namespace {

std::shared_ptr<WaylandTyping> typing_for(App& app) {
  return app.state().wayland_typing.with([&](std::shared_ptr<WaylandTyping>& typing) {
    if (!typing) typing = std::make_shared<WaylandTyping>(app, WaylandTypingDevices::real());
    return typing;
  });
}

std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto ch = next_code_point(text, at);
    if (!ch) return std::nullopt;
    out.push_back(*ch);
  }
  return out;
}

// How long typing waits for the dictation shortcut to be released, and how often it looks.
// Long enough for a stop press held a second or two where the release is learned from the
// end of the desktop's key repeats (GNOME's command route); never forever.
constexpr auto kHeldKeysWait = std::chrono::milliseconds(3000);
constexpr auto kHeldKeysPoll = std::chrono::milliseconds(10);

}  // namespace

WaylandTypingDevices WaylandTypingDevices::real() {
  return WaylandTypingDevices{make_secret_service_store(kRemoteDesktopTokenAccount), desktop_keymap_keysyms};
}

void install_wayland_typing(App& app, WaylandTypingDevices devices) {
  auto fresh = std::make_shared<WaylandTyping>(app, std::move(devices));
  auto old = app.state().wayland_typing.exchange(std::move(fresh));
}

std::string wayland_insertion_state(App& app) { return typing_for(app)->state(); }

Task<Status> request_wayland_typing(App& app) {
  // The probe holds the typing object in this frame; no reference is held across the
  // consent's wait: the typing object may end meanwhile (the application quitting), which
  // answers the wait.
  auto typing = typing_for(app);
  Task<WaylandTyping::Offer> probing = typing->offer_now();
  auto offer = co_await std::move(probing);
  typing.reset();
  if (offer != WaylandTyping::Offer::Offered) co_return fail(std::string(kTypingUnavailable));

  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Consent)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  const bool started = typing_for(app)->start_consent(
      [channel](Consent consent) { channel->try_send(boost::system::error_code{}, std::move(consent)); });
  if (!started) co_return fail(std::string(kTypingRequestRunning));
  auto [error, consent] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  typing_for(app)->finish_consent(consent);
  if (error || consent.outcome != ConsentOutcome::Allowed) co_return fail(std::string(kTypingNotAllowed));
  co_return Status{};
}

WaylandTyped type_on_wayland(App& app, const std::string& text,
                             std::optional<std::chrono::steady_clock::time_point> type_by) {
  auto typing = typing_for(app);
  auto remote = typing->remote();
  if (!remote || !remote->session_open()) return WaylandTyped::NoSession;
  auto characters = code_points(text);
  if (!characters) return WaylandTyped::Refused;
  for (char32_t ch : *characters)
    if (!is_typeable(ch)) return WaylandTyped::Refused;
  // The compositor silently drops a keysym its keymap cannot produce, which would leave
  // holes in the text: type nothing unless every character has a key.
  std::optional<std::vector<std::uint32_t>> keysyms;
  if (typing->devices().keymap) keysyms = typing->devices().keymap(app, *characters);
  if (!keysyms || keysyms->size() != characters->size()) return WaylandTyped::Unmappable;
  // Keys the user still holds would turn the typed characters into shortcuts.
  const auto deadline = std::chrono::steady_clock::now() + kHeldKeysWait;
  while (app.state().shortcut_down.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kHeldKeysPoll);
  if (type_by && std::chrono::steady_clock::now() > *type_by) return WaylandTyped::TooLate;
  return remote->type_keysyms(*keysyms) ? WaylandTyped::Typed : WaylandTyped::Refused;
}

std::shared_ptr<RemoteDesktop> current_remote_desktop(App& app) { return typing_for(app)->remote(); }

}  // namespace talvira
