#include "app/quit.h"

#include <chrono>
#include <thread>

#include "core/http_client.h"
#include "core/running_threads.h"
#include "dictation/controller.h"
#include "secrets/secret_store.h"

namespace talvira {

using namespace std::chrono_literals;

bool end_background_work(App& app) {
  if (app.has_state()) {
    cancel_dictation(app);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (app.state().active_dictation.get() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  cancel_secret_store_calls();
  // The runtime goes first: once it has stopped, nothing awaits a transfer or a capture,
  // and the tasks it destroys stop their microphones.
  bool clean = app.runtime().stop(3s);
  clean = stop_http_client(3s) && clean;
  clean = wait_for_running_threads(3s) && clean;
  return clean;
}

}  // namespace talvira
