#pragma once
// The stand-in portal (fake_portal.h) with the controls of its RemoteDesktop interface.
// Needs the private bus of scripts/test-env. Started by the constructor, which waits until
// it owns org.freedesktop.portal.Desktop; stopped by the destructor (or earlier by `vanish`).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_portal.h"

namespace talvira::testing {

class FakeRemoteDesktop : public FakePortal {
 public:
  // Keys of the script's Configure ("version", "device_types", "start", "tokens",
  // "refuse_after", "close_after").
  void configure(const json& settings) { control("Configure", {settings.dump()}); }
  // The accepted key events, as (keysym, pressed).
  std::vector<std::pair<std::uint32_t, bool>> keys() {
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (const json& key : control("Keys")) out.emplace_back(key[0].get<std::uint32_t>(), key[1].get<int>() == 1);
    return out;
  }
  // Sends org.freedesktop.portal.Session::Closed for `session` to `destination` from the
  // test's own connection: a peer pretending to be the portal.
  void spoof_closed(const std::string& destination, const std::string& session);
};

}  // namespace talvira::testing
