/*
 * Reuses an opened engine when url, model, key and timeout all match, and opens one otherwise. The
 * choice moves to the front, so the list drops the engine unused longest once it exceeds kKept.
 */
#include "local_service/transcription_servers.h"

#include <algorithm>
#include <utility>

namespace local_service {

std::expected<std::shared_ptr<Engine>, std::string> TranscriptionServers::choose(HttpEngineOptions wanted) {
  auto same_server = [&](const OpenServer& open) {
    return open.options.url == wanted.url && open.options.model == wanted.model;
  };
  auto kept = std::find_if(servers_.begin(), servers_.end(), [&](const OpenServer& open) {
    return same_server(open) && open.options.api_key == wanted.api_key && open.options.timeout == wanted.timeout;
  });
  OpenServer chosen;
  if (kept != servers_.end()) {
    chosen = std::move(*kept);
    servers_.erase(kept);
  } else {
    auto opened = HttpEngine::open(wanted);
    // Returns before the list changes, so a failed opening leaves the earlier engine for this
    // server in place.
    if (!opened) return std::unexpected(opened.error());
    // A key the user replaced for this server is let go (dictations under way keep theirs).
    std::erase_if(servers_, same_server);
    chosen = OpenServer{std::move(wanted), std::shared_ptr<Engine>(std::move(*opened))};
  }
  servers_.insert(servers_.begin(), std::move(chosen));
  // A dropped engine lives on while a dictation still shares it.
  if (servers_.size() > kKept) servers_.resize(kKept);
  return servers_.front().engine;
}

}  // namespace local_service
