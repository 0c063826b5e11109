// Stand-in until the portal session lands: says that no system shortcut is available.
#include "shortcuts/portal.h"
#include "shortcuts/shortcut_state.h"

namespace talvira {

void start_portal_session(App& app, std::string, std::uint64_t generation) {
  if (app.state().shortcut_generation.load() != generation) return;
  set_shortcut_state(app, false, "Your desktop does not provide global shortcuts. Use the recording button, or an X11 session.");
}

}  // namespace talvira
