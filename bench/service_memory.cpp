// The local service program's memory over many dictations: its resident size after start,
// after a few dictations, and after 1,000 more (completed ones, and a share thrown away by
// the app before "finish"), with the scripted engine so that only the service's own
// bookkeeping is measured. With --whisper FOLDER: the service's proportional size at rest,
// with that Whisper model loaded by a dictation, and again once the model was dropped after a
// minute without dictations; and how long a press takes to load the model (the session
// request) and the first dictation after it, beside the same with the model loaded.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "local_service/librivox.h"
#include "local_service/stream_client.h"

using namespace talvira::testing;
namespace http = boost::beast::http;

namespace {

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long proportional_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return -1;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int measure_whisper(pid_t pid, std::uint16_t port, const std::string& folder) {
  const auto recordings = librivox_recordings();
  if (recordings.empty()) return 1;
  const std::string token = sign_in(port);
  const nlohmann::json engine{{"kind", "whisper"}, {"model", folder}, {"idle_minutes", 1}};
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long at_rest = proportional_kb(pid);
  double press[2] = {0, 0};
  double release[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    StreamSession session(port, token, "en", engine);
    press[i] = ms_since(start);
    session.send(recordings[1].pcm, false);
    start = std::chrono::steady_clock::now();
    session.finish();
    (void)session.result();
    release[i] = ms_since(start);
  }
  const long loaded = proportional_kb(pid);
  long dropped = loaded;
  const auto waiting = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - waiting < std::chrono::seconds(150)) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    dropped = proportional_kb(pid);
    if (dropped < loaded / 2) break;
  }
  std::printf("the local service with the Whisper model %s (3 s dictations, all at once)\n", folder.c_str());
  std::printf("  PSS at rest                       %7ld KB\n", at_rest);
  std::printf("  PSS with the model loaded         %7ld KB\n", loaded);
  std::printf("  PSS after a minute without use    %7ld KB (after %.0f s)\n", dropped, ms_since(waiting) / 1000);
  std::printf("  press (session request): loading %.0f ms, loaded %.0f ms\n", press[0], press[1]);
  std::printf("  release -> result: first after loading %.0f ms, next %.0f ms\n", release[0], release[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool whisper = argc == 3 && std::string(argv[1]) == "--whisper";
  const int count = !whisper && argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "talvira-local-service").string();
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* args[] = {program.c_str(), "--engine", "scripted", "--port", "0", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) {
    std::fprintf(stderr, "bench_service_memory: cannot start %s\n", program.c_str());
    return 1;
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[512];
  std::uint16_t port = 0;
  if (fgets(line, sizeof line, lines)) {
    const std::string first = line;
    const auto at = first.find("localhost:");
    if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(first.substr(at + 10)));
  }
  // The service prints a line per dictation event; read them so its output never blocks.
  std::thread drain([lines] {
    char skipped[512];
    while (fgets(skipped, sizeof skipped, lines)) {
    }
  });
  int status = 1;
  if (port != 0 && whisper) {
    status = measure_whisper(pid, port, argv[2]);
  } else if (port != 0) {
    const long started = resident_kb(pid);
    const std::string token = sign_in(port);
    std::string pcm;
    for (int i = 0; i < 5 * 32000; ++i) pcm += static_cast<char>((i * 31) & 0xff);  // 5 s of audio
    auto one = [&](int i) {
      if (i % 5 == 4) {  // thrown away before "finish", as a cancel or a too-short recording
        StreamSession session(port, token, "en");
        session.send(pcm.substr(0, 6400), false);
        https_request(port, http::verb::delete_, "/desktop/dictations/" + session.id, token);
        session.close();
        return;
      }
      dictate(port, pcm, "en", token, false);
    };
    for (int i = 0; i < 20; ++i) one(i);
    const long warm = resident_kb(pid);
    for (int i = 0; i < count; ++i) one(i);
    const long after = resident_kb(pid);
    std::printf("resident size of the local service (scripted engine, 5 s dictations, 1 in 5 deleted)\n");
    std::printf("  after start              %6ld KB\n", started);
    std::printf("  after 20 dictations      %6ld KB\n", warm);
    std::printf("  after %4d more          %6ld KB (%+ld KB since the first 20)\n", count, after, after - warm);
    status = 0;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  drain.join();
  fclose(lines);
  return status;
}
