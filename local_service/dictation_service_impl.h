#pragma once
// The dictation service's state, shared by its files: the dictations it holds under one
// lock (dictation_service.cpp), the routes that create, answer and delete them
// (dictation_routes.cpp) and the recording stream (recording_stream.cpp). Made by the
// DictationService and kept alive by whichever route or stream still runs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "local_service/decoding.h"
#include "local_service/dictation_record.h"
#include "local_service/dictation_service.h"
#include "local_service/model_downloads.h"
#include "local_service/transcription_servers.h"
#include "local_service/upgrade.h"
#include "local_service/whisper_models.h"

namespace local_service {

struct DictationService::Impl {
  LocalService* service = nullptr;
  DictationSettings settings;
  DictationHooks* hooks = nullptr;  // none in the program

  // One of the settings as it is now.
  template <class T>
  T setting(T DictationSettings::*field) const {
    return hooks ? hooks->settings().*field : settings.*field;
  }
  void tell_event(const std::string& id, std::string_view event) const {
    if (auto told = setting(&DictationSettings::on_event)) told(id, event);
  }
  void tell_failure(const std::string& id, const std::string& sentence) const {
    if (auto told = setting(&DictationSettings::on_failure)) told(id, sentence);
  }
  Engine* engine = nullptr;
  Authorizer authorized;
  Decoders decoders;

  mutable std::mutex mutex;
  std::map<std::string, Dictation> live;
  TranscriptionServers servers;
  WhisperModels whisper;
  // The models' downloads into the service's models folder (locked on their own).
  ModelDownloads models{model_download_options()};
  // Sweeps while no requests come, so an idle service keeps no result past its time. Used
  // under `mutex` only; stopped for good when `stopping` is set. It runs on a decoding
  // thread, so it reads nothing of the settings (which tests change on their own thread).
  boost::asio::steady_timer sweeper{decoders.threads()};
  bool stopping = false;

  // The dictations held (dictation_service.cpp); each with the lock held.
  void sweep_later(const std::weak_ptr<Impl>& weak);
  // The engine for a transcription server, with the timeout of the settings now; or why
  // the address cannot be used.
  std::expected<std::shared_ptr<Engine>, std::string> server_engine(HttpEngineOptions wanted);
  // The decoding of a dictation whose stream opens, on the engine its session request chose.
  Work start_work(const Dictation& d);
  // Drops a dictation with everything it holds; its decoding is abandoned.
  void drop(std::map<std::string, Dictation>::iterator it);
  // Gives up what waited too long.
  void sweep();
  nlohmann::ordered_json complete_result(const Dictation& d);
  // Keeps the engine's outcome for the dictation, unless it was deleted meanwhile.
  void store(const std::string& id, const TranscriptResult& outcome);
  // Dictations that hold a place (and, once their stream opened, a decoder).
  std::size_t under_way() const;
  // Transcribes the kept audio of a stream that ended without "finish", on a decoder of its own.
  void start_recovery(const std::string& id, Dictation& d, const std::shared_ptr<Impl>& self);
  // Drops the oldest kept recordings of streams that ended without "finish" beyond
  // kKeptRecoveries.
  void keep_fewer_recoveries();

  // The routes (dictation_routes.cpp): they hold the service only while they run.
  static void route(LocalService& service, const std::weak_ptr<Impl>& weak);
  Response create(const Request& request, const std::shared_ptr<Impl>& self);
  Response get(const Request& request, const std::string& id, const std::shared_ptr<Impl>& self);
  Response remove(const Request& request, const std::string& id);
  // The models' routes (model_routes.cpp).
  static void route_models(LocalService& service, const std::weak_ptr<Impl>& weak);

  // The recording stream of one dictation, from its upgrade request to its end
  // (recording_stream.cpp).
  boost::asio::awaitable<void> stream(TlsStream& tls, UpgradeRequest& request);
};

}  // namespace local_service
