// The press command a desktop runs on every key press (talvira-desktop-remote --press):
// exec → the press reaching the app's action, and the command's own CPU time from exec to
// exit, beside the in-process shortcut path (a press posted to the app's main loop, as the
// X11 grab and the portal deliver theirs). Both paths end in the same start request, so
// the difference is what the remote path adds before "recording".
//
// The app here is a GApplication with the real id and actions, registered on the session
// bus; run it inside scripts/test-env, with no Talvira running.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> presses{0};
GApplication* app = nullptr;
GMainLoop* loop = nullptr;

void on_press(GSimpleAction*, GVariant*, gpointer) { ++presses; }

std::filesystem::path sender() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "talvira-desktop-remote";
}

void wait_for(long count) {
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (presses.load() < count) {
    if (Clock::now() > limit) {
      std::fprintf(stderr, "the press never arrived\n");
      std::abort();
    }
    std::this_thread::yield();
  }
}

void BM_InProcessPress(benchmark::State& state) {
  for (auto _ : state) {
    const long before = presses.load();
    const auto start = Clock::now();
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          g_action_group_activate_action(G_ACTION_GROUP(app), "shortcut-press", nullptr);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    wait_for(before + 1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_InProcessPress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PressCommand(benchmark::State& state) {
  const std::string program = sender().string();
  double cpu_ms = 0;
  double worst_cpu_ms = 0;
  for (auto _ : state) {
    const long before = presses.load();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--press"), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("could not start talvira-desktop-remote");
      return;
    }
    wait_for(before + 1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("talvira-desktop-remote failed");
      return;
    }
    const double used =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    cpu_ms += used;
    worst_cpu_ms = std::max(worst_cpu_ms, used);
  }
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
  state.counters["worst_cpu_ms"] = worst_cpu_ms;
}
BENCHMARK(BM_PressCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  app = g_application_new("com.talvira.desktop", G_APPLICATION_DEFAULT_FLAGS);
  GSimpleAction* action = g_simple_action_new("shortcut-press", nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(on_press), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error) || g_application_get_is_remote(app)) {
    std::fprintf(stderr, "could not own com.talvira.desktop on the session bus (is Talvira running?)\n");
    return 1;
  }
  loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop([] { g_main_loop_run(loop); });

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_main_loop_quit(loop);
  main_loop.join();
  g_object_unref(action);
  g_object_unref(app);
  return 0;
}
