// Typing throughput of the X11 keyboard simulator into a real application (xterm), for
// ASCII text and for text whose characters have no key on the layout. Run inside
// scripts/test-env. Each click is spaced by the 12 ms event delay, so about 83 characters a
// second is the ceiling; "chars_per_second" is what the target actually received.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "output/active_window.h"
#include "output/keyboard.h"

extern char** environ;

namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(("timeout 10 " + command).c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::size_t received_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// An xterm that writes what it receives into a file, active for the whole run.
struct Target {
  std::filesystem::path output = std::filesystem::temp_directory_path() / ("talvira-bench-" + std::to_string(getpid()));
  pid_t pid = -1;

  Target() {
    const std::string script = "stty -icanon -echo -isig -ixon; exec cat > '" + output.string() + "'";
    std::vector<std::string> args = {
        "env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-title", "talvira-bench", "-e", "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid, "env", nullptr, nullptr, argv.data(), environ);
    for (int i = 0; i < 400 && !(std::filesystem::exists(output) && talvira::active_window_id()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run("xdotool search --sync --name '^talvira-bench$' windowactivate --sync");
  }
  ~Target() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove(output);
  }
};

Target& target() {
  static Target t;
  return t;
}

std::u32string repeat_to(const std::u32string& unit, std::size_t length) {
  std::u32string out;
  while (out.size() < length) out += unit;
  out.resize(length);
  return out;
}

std::size_t utf8_size(const std::u32string& text) {
  std::size_t n = 0;
  for (char32_t c : text) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

void type(benchmark::State& state, const std::u32string& text) {
  Target& t = target();
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t expected = received_bytes(t.output) + utf8_size(text);
    state.ResumeTiming();
    auto keyboard = talvira::open_x11_keyboard();
    if (!keyboard) {
      state.SkipWithError("no keyboard simulator");
      return;
    }
    keyboard->release_held_keys();
    for (char32_t c : text)
      if (!keyboard->click(c)) {
        state.SkipWithError("a character was refused");
        break;
      }
    if (state.error_occurred()) break;
    keyboard.reset();
    // Counted as typed only once the target has received every byte.
    for (int i = 0; i < 30000 && received_bytes(t.output) < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (received_bytes(t.output) < expected) {
      state.SkipWithError("the target did not receive everything");
      break;
    }
  }
  state.counters["chars_per_second"] =
      benchmark::Counter(static_cast<double>(text.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ceiling_chars_per_second"] = 1000.0 / 12.0;
}

void BM_TypeAscii(benchmark::State& state) {
  type(state, repeat_to(U"The quick brown fox jumps over the lazy dog, 42 times! ", 200));
}

void BM_TypeNonAscii(benchmark::State& state) {
  type(state, repeat_to(U"Grüße, Ærø Ñandú ÀÉÎ ß 漢字かな 한국어 Жук 😀 ", 200));
}

}  // namespace

BENCHMARK(BM_TypeAscii)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TypeNonAscii)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
