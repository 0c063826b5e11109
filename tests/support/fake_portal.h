#pragma once
// The stand-in portal (fake_portal.py: GlobalShortcuts and RemoteDesktop) as a child
// process on the test's session bus, with its controls. Needs the private bus of
// scripts/test-env.
//
// Started by the constructor, which waits until it owns org.freedesktop.portal.Desktop;
// stopped by the destructor (or earlier by `vanish`).
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/json.h"

typedef struct _GDBusConnection GDBusConnection;

namespace talvira::testing {

class FakePortal {
 public:
  FakePortal();
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // "approve" | "decline" | "fail" | "early"
  void set_create_mode(const std::string& mode);
  // "approve" | "empty" | "decline" | "fail" | "early" | "hold"
  void set_bind_mode(const std::string& mode);
  void set_trigger(const std::string& description);
  // Answers the held requests: BindShortcuts with a bind mode, RemoteDesktop's Start with
  // a "start" mode.
  void answer_held(const std::string& mode);
  void activate(const std::string& session, const std::string& id);
  void deactivate(const std::string& session, const std::string& id);
  void close_session(const std::string& session);
  // The portal process exits, as when it crashes.
  void vanish();

  // Every call the portal received, oldest first: {"method", "sender", ...}.
  json calls();
  std::vector<json> calls_named(const std::string& method);
  std::vector<std::string> sessions();

  // Sends Activated or Deactivated from the test's own connection, not from the portal,
  // straight to `destination`: a peer pretending to be the portal.
  void spoof_signal(const std::string& destination, const std::string& member, const std::string& session,
                    const std::string& id);

  // Calls a method of the control object; string arguments (the first one an object
  // path for CloseSession, Activate and Deactivate); the JSON of a string answer.
  json control(const char* method, const std::vector<std::string>& args = {});

 private:
  pid_t pid_ = -1;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace talvira::testing
