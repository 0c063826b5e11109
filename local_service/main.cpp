// The local service as its own program, for `make run` and the real-binary tests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "local_service/devservice.h"
#include "local_service/dictations.h"
#include "local_service/oauth.h"

int main(int argc, char** argv) {
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 47913;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  devservice::DevService service;
  try {
    port = service.start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvira-local-service: cannot listen on 127.0.0.1:%u: %s\n", port, e.what());
    return 1;
  }
  devservice::AccountScript account;
  devservice::install_account_routes(service, account);
  devservice::DictationScript dictation_script;
  // Holds every transcript back this long after "finish" (real-binary tests of recovery).
  if (const char* delay = std::getenv("TALVIRA_DEVSERVICE_RESULT_DELAY_MS")) {
    dictation_script.result_delay = std::chrono::milliseconds(std::atoi(delay));
  }
  // One line per dictation event ("dictation <id> created|finish|deleted") for the tests
  // that watch the service from outside.
  dictation_script.on_event = [](const std::string& id, std::string_view event) {
    std::printf("dictation %s %.*s\n", id.c_str(), static_cast<int>(event.size()), event.data());
    std::fflush(stdout);
  };
  devservice::Dictations dictations(service, dictation_script);
  std::printf("talvira-local-service listening on %s\n", service.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
