#include "output/delivery.h"

#include <cstdlib>
#include <cstring>

namespace talvira {

bool is_wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::strcmp(type, "wayland") == 0;
}

bool is_waiting_for_manual_copy(const json& state) {
  if (!state.is_object() || state.value("phase", "") != "success") return false;
  auto delivery = state.find("delivery");
  return delivery != state.end() && delivery->is_object() && !delivery->value("inserted", false) &&
         !delivery->value("copied", false) && delivery->value("message", "") == "manual";
}

std::optional<std::uint64_t> finish_manual_copy(App&, const json&, bool) { return std::nullopt; }

void schedule_manual_copy_idle(App&, std::uint64_t) {}

Status copy_result(App& app, const std::optional<std::string>&) {
  if (!app.state().last_result.get()) return fail("There is no text to copy yet.");
  return fail("Could not copy the text.");
}

}  // namespace talvira
