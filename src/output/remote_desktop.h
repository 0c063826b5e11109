#pragma once
// The desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop), used for one
// thing: typing into other applications on a Wayland session, keyboard only, with the
// user's consent through the desktop's own dialog.
//
// Threads: every GDBus call, signal and reply happens on the portal bus thread
// (portal/portal_bus.h), which this object shares with the other portal clients; it starts
// no thread of its own. The consent and the probe are coroutines on the runtime that wait
// for the bus without holding a thread. Typing is a chain on the bus thread, each key event
// sent once the previous one was answered; its caller waits for the chain's end.
//
// Trust: replies, Responses and Closed count only when they come from the unique bus
// name that answered the first call (the portal); the portal's name is watched, and its
// owner leaving or changing ends the session.
//
// Lifetime: created the first time Wayland typing is looked at and kept until the
// process ends; at most one portal session is open at a time and stays open until the
// desktop closes it, the portal goes away, a call fails, or the object is destroyed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace talvira {

// What the portal offers, read from its properties.
struct RemoteDesktopOffer {
  bool keyboard = false;      // AvailableDeviceTypes includes the keyboard
  std::uint32_t version = 0;  // restore tokens exist from version 2 on
};

// How a consent request ended.
enum class ConsentOutcome {
  Allowed,   // Start answered 0 with the keyboard among the devices
  Declined,  // the user cancelled the dialog, or the keyboard was not granted
  Failed,    // a call failed, the portal went away, or the object is closing
};

struct Consent {
  ConsentOutcome outcome = ConsentOutcome::Failed;
  // A token that lets a later start skip the dialog (version 2 and later, persistent
  // grants only). A capability: kept only in the Secret Service, never written or shown.
  std::optional<std::string> restore_token;
};

class RemoteDesktop {
 public:
  // `on_ended` runs on the bus thread when an allowed session ends (Closed, the portal
  // leaving, the connection closing); it must not block.
  explicit RemoteDesktop(std::function<void()> on_ended);
  ~RemoteDesktop();
  RemoteDesktop(const RemoteDesktop&) = delete;
  RemoteDesktop& operator=(const RemoteDesktop&) = delete;

  // Reads the portal's properties. An error when there is no bus or no RemoteDesktop portal.
  Task<Result<RemoteDesktopOffer>> probe();

  // CreateSession, SelectDevices (keyboard only; persistent and with `restore_token` where
  // the portal's version offers it) and Start, which shows the desktop's dialog. Waits
  // without a time limit for the user; `close()` or the destructor ends the wait.
  Task<Consent> request_session(std::optional<std::string> restore_token);

  // True while an allowed session is open.
  bool session_open() const;

  // Presses and releases each keysym in order, each key event sent once the previous one
  // was answered (the portal does not keep the order of calls sent without waiting). An
  // error when a call was refused (nothing after it is sent) or the session ended.
  // Blocks its caller until the last answer: from a thread that may wait (the blocking
  // pool), never the main thread, the runtime or the bus thread.
  Status type_keysyms(const std::vector<std::uint32_t>& keysyms);

  // Closes the session (best effort) and ends every wait; later calls fail.
  void close();

 private:
  Status send_keys(const std::vector<std::uint32_t>& keysyms);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvira
