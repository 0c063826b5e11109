// The local service program's memory over many dictations: its resident size after start,
// after a few dictations, and after 1,000 more (completed ones, and a share thrown away by
// the app before "finish"), with the scripted engine so that only the service's own
// bookkeeping is measured.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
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
  if (port != 0) {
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
