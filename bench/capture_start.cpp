// Capture start on the default input, measured three ways, each repeated:
//   in-process  start_capture -> Ready, and -> the first Audio event;
//   process     exec of this program with --once until it writes a byte at Ready;
//   arecord     exec of arecord on the same device until its first sample (the floor).
// Run it where ALSA's default device records (scripts/test-env -- build-bench/bin/bench_capture_start).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"

extern char** environ;

namespace talvira {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<CaptureEvent> try_next(CaptureChannel& channel) {
  std::optional<CaptureEvent> out;
  channel.try_receive([&](boost::system::error_code error, CaptureEvent event) {
    if (!error) out = std::move(event);
  });
  return out;
}

struct Start {
  double ready_ms = -1;
  double first_audio_ms = -1;
};

// One capture on the default input with sounds off; stops after the first audio.
Start capture_once(boost::asio::io_context& io, bool want_audio) {
  auto channel = make_capture_channel(io.get_executor());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Start out;
  const auto t0 = Clock::now();
  start_capture("", false, channel, stop);
  const auto deadline = t0 + 20s;
  while (Clock::now() < deadline) {
    auto event = try_next(*channel);
    if (!event) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (std::holds_alternative<CaptureReady>(*event)) {
      out.ready_ms = ms;
      if (!want_audio) break;
    } else if (std::holds_alternative<CaptureAudio>(*event)) {
      out.first_audio_ms = ms;
      break;
    } else if (auto* f = std::get_if<CaptureFailed>(&*event)) {
      std::fprintf(stderr, "capture failed: %s\n", f->message.c_str());
      break;
    } else if (std::holds_alternative<CaptureStopped>(*event)) {
      break;
    }
  }
  stop->store(true);
  while (Clock::now() < deadline + 5s) {
    auto event = try_next(*channel);
    if (event && std::holds_alternative<CaptureStopped>(*event)) break;
    if (!event) std::this_thread::sleep_for(1ms);
  }
  return out;
}

// Milliseconds from spawning `argv` to the first byte on its standard output.
double first_byte_ms(std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  double ms = -1;
  if (rc == 0) {
    pollfd p{fds[0], POLLIN, 0};
    char byte;
    if (poll(&p, 1, 20000) == 1 && read(fds[0], &byte, 1) == 1)
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return ms;
}

void report(const char* what, std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) {
    std::printf("%-34s no result\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.1f ms   min %7.1f   max %7.1f   (n=%zu)\n", what, v[v.size() / 2], v.front(), v.back(),
              v.size());
}

}  // namespace
}  // namespace talvira

int main(int argc, char** argv) {
  using namespace talvira;
  boost::asio::io_context io;
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) {
    Start s = capture_once(io, false);
    if (s.ready_ms >= 0) {
      [[maybe_unused]] auto n = write(1, "R", 1);
    }
    _exit(s.ready_ms >= 0 ? 0 : 1);
  }
  int runs = argc > 2 && std::strcmp(argv[1], "--runs") == 0 ? std::atoi(argv[2]) : 15;

  // A freshly started sound server may take seconds to deliver its first block; measure
  // the steady state.
  capture_once(io, true);

  std::vector<double> ready, audio, process, arecord;
  for (int i = 0; i < runs; ++i) {
    Start s = capture_once(io, true);
    ready.push_back(s.ready_ms);
    audio.push_back(s.first_audio_ms);
    process.push_back(first_byte_ms({argv[0], "--once"}));
    arecord.push_back(first_byte_ms({"arecord", "-q", "-D", "default", "-f", "S16_LE", "-c", "1", "-r", "48000", "-t",
                                     "raw", "--buffer-time=200000", "--period-time=20000"}));
  }
  report("in-process start -> Ready", ready);
  report("in-process start -> first Audio", audio);
  report("process exec -> Ready (--once)", process);
  report("arecord exec -> first sample", arecord);
  return 0;
}
