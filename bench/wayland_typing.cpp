// Typing throughput on Wayland through the desktop's RemoteDesktop portal into a real
// application (foot on headless mutter). Run inside `scripts/test-env --wayland`; the
// portal's consent dialog is answered through mutter's remote-desktop interface. Prints
// characters per second until delivery returned (every portal reply in) and until foot
// had received the whole text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "output/delivery.h"
#include "support/gnome_desktop.h"

int main() {
  using namespace talvira;
  using Clock = std::chrono::steady_clock;
  if (!std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "run inside scripts/test-env --wayland\n");
    return 2;
  }
  testing::Harness h;
  if (!h.setup() || !testing::start_gtk_on_main(h)) return 1;
  auto allowed = testing::allow_typing_through_dialog(h);
  if (!allowed) {
    std::fprintf(stderr, "consent: %s\n", allowed.error().c_str());
    return 1;
  }
  testing::Foot foot(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "bench-foot.txt");

  std::string text;
  const std::string line = "The quick brown fox jumps over the lazy dog, 0123456789.\n";
  while (text.size() < 2000) text += line;
  for (int run = 0; run < 3; ++run) {
    const std::size_t before = foot.received().size();
    const auto start = Clock::now();
    json outcome = deliver_text(h.app, text, "insert", {});
    const auto returned = Clock::now();
    const auto limit = returned + std::chrono::seconds(30);
    while (foot.received().size() < before + text.size() && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto arrived = Clock::now();
    const double to_return = std::chrono::duration<double>(returned - start).count();
    const double to_arrive = std::chrono::duration<double>(arrived - start).count();
    const std::string got = foot.received().substr(before);
    std::printf("%zu chars, %s: %.0f chars/s until delivery returned, %.0f chars/s until foot had all; %s\n",
                text.size(), outcome["message"].get<std::string>().c_str(), text.size() / to_return,
                text.size() / to_arrive,
                got == text ? "exact" : ("DIFFERENT (" + std::to_string(got.size()) + " bytes)").c_str());
  }
  return 0;
}
