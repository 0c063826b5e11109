// The local dictation service as its own program: `make run` starts it beside the app, and
// the real-binary tests start it with the scripted engine.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_service/dictation_service.h"
#include "local_service/engines/whisper/workers.h"
#include "local_service/local_service.h"
#include "local_service/options.h"
#include "local_service/pairing_secret.h"
#include "local_service/sign_ins.h"
#include "local_service/user_certificate.h"
#ifdef TALVIRA_LOCAL_SERVICE_SCRIPTING
#include "local_service/scripting/dictation_script.h"
#endif

namespace {

// The service's own folder: the chosen one, or the user's. It keeps the pairing secret and
// the sign-ins in every build, and the certificate unless the build's development one is
// presented.
std::expected<std::filesystem::path, std::string> service_folder(const local_service::ServiceOptions& options) {
  if (!options.certificate_folder.empty()) {
    std::error_code error;
    return std::filesystem::absolute(options.certificate_folder, error);
  }
  return local_service::user_certificate_folder();
}

// The certificate the service presents: its own one from its folder, or, in builds made
// with the development CA and no folder given, the development one.
std::expected<local_service::TlsIdentity, std::string> choose_identity(const local_service::ServiceOptions& options,
                                                                       const std::filesystem::path& folder) {
#ifdef TALVIRA_LOCAL_SERVICE_DEV_CERTIFICATE
  if (options.certificate_folder.empty()) return local_service::development_identity();
#else
  (void)options;
#endif
  return local_service::load_or_make_user_certificate(folder);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args(argv + 1, argv + argc);
  auto options = local_service::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "talvira-local-service: %s\n", options.error().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(local_service::usage().c_str(), stdout);
    return 0;
  }
  // Large buffers (a model's weights, its caches) always get pages of their own, which go
  // back to the system when the model is dropped: malloc would otherwise raise its
  // threshold after the first such free and keep later ones in its heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Each product of the Whisper engine on two threads: on a 2-core machine more only wait,
  // and several dictations at once each get their own.
  local_service::whisper::set_compute_threads(2);
  // The engine is ready before the port opens: a service that cannot transcribe never
  // accepts a dictation.
  auto engine = local_service::make_engine(*options);
  if (!engine) {
    std::fprintf(stderr, "talvira-local-service: %s\n", engine.error().c_str());
    return 1;
  }
  auto folder = service_folder(*options);
  if (!folder) {
    std::fprintf(stderr, "talvira-local-service: %s\n", folder.error().c_str());
    return 1;
  }
  auto identity = choose_identity(*options, *folder);
  if (!identity) {
    std::fprintf(stderr, "talvira-local-service: %s\n", identity.error().c_str());
    return 1;
  }
  auto secret = local_service::load_or_make_pairing_secret(*folder);
  if (!secret) {
    std::fprintf(stderr, "talvira-local-service: %s\n", secret.error().c_str());
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  local_service::LocalService service(*identity);
  std::uint16_t port = local_service::page_port(*options);
  try {
    // The sign-in page serves only the browser sign-in: without it the port stays closed, and
    // a program that holds it keeps nothing from starting.
    if (options->browser_sign_in) service.start_page(port);
    port = options->port;
    service.start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvira-local-service: cannot listen on 127.0.0.1:%u: %s\n", port, e.what());
    return 1;
  }
  // Only this user's app, which reads the secret from the private folder, gets tokens; the
  // sign-ins it was given are kept there, so a restart forgets none.
  local_service::SignIns account;
  account.pairing_secret = std::move(*secret);
  account.browser_sign_in = options->browser_sign_in;
  account.kept_in = *folder / local_service::kSignInsFile;
  if (!options->browser_sign_in) {
    // This computer has no plan and no allowance; the figures are the hosted service's.
    account.quota = {{"dictation_available", true}};
  }
  if (auto kept = account.load(); !kept) std::fprintf(stderr, "talvira-local-service: %s\n", kept.error().c_str());
  // A connection counts as the app's once a request of it carries a token this service
  // issued; until then it is held briefly and in small numbers.
  service.authorize_with([&account](const local_service::Request& request) { return account.authorized(request); });
  local_service::install_account_routes(service, account);
  local_service::DictationSettings dictation_settings;
  // A transcription server the app chooses gets the same time to answer as --http-url's.
  dictation_settings.server_timeout = options->http.timeout;
  // One line per dictation event ("dictation <id> created|finish|deleted") for the tests
  // that watch the service from outside.
  dictation_settings.on_event = [](const std::string& id, std::string_view event) {
    std::printf("dictation %s %.*s\n", id.c_str(), static_cast<int>(event.size()), event.data());
    std::fflush(stdout);
  };
  // The app shows its own sentence for a failed dictation; the engine's reason is for
  // whoever runs the service.
  dictation_settings.on_failure = [](const std::string& id, const std::string& sentence) {
    std::fprintf(stderr, "talvira-local-service: dictation %s: %s\n", id.c_str(), sentence.c_str());
  };
  // Dev builds answer the switches the real-binary tests and the benchmarks set in the
  // environment; the installed program has none of them.
  std::unique_ptr<local_service::DictationHooks> dictation_hooks;
#ifdef TALVIRA_LOCAL_SERVICE_SCRIPTING
  dictation_hooks = local_service::program_dictation_hooks(dictation_settings);
#endif
  local_service::DictationService dictations(
      service, dictation_settings, **engine,
      [&account](const local_service::Request& request) { return account.authorized(request); }, dictation_hooks.get());
  const std::string page = options->browser_sign_in ? " (sign-in page " + service.page_base_url() + ")" : std::string();
  std::printf("talvira-local-service listening on %s%s with the %s engine\n", service.base_url().c_str(), page.c_str(),
              options->engine.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
