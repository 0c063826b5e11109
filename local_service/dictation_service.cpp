/*
 * Keeps the dictations in one map, live, and moves them from session to result, recovery or
 * removal. The mutex guards that map: the Impl methods here that touch live do not lock it
 * themselves, so their callers must hold it. Decoding runs outside the lock and comes back through
 * store, which looks the id up again because the entry may have been dropped meanwhile. A timer
 * that re-arms itself sweeps out what has expired.
 */
#include "local_service/dictation_service.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "local_service/dictation_service_impl.h"

namespace local_service {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void DictationService::Impl::sweep_later(const std::weak_ptr<Impl>& weak) {
  Clock::duration every = kSweepEvery;
  for (const auto& [_, d] : live) every = std::min(every, d.keep_for);
  // Setting a new expiry cancels a wait still pending; its handler then gets an error and returns,
  // so one chain of sweeps goes on.
  sweeper.expires_after(every);
  sweeper.async_wait([weak](boost::system::error_code error) {
    if (error) return;
    auto me = weak.lock();
    if (!me) return;
    std::lock_guard lock(me->mutex);
    // cancel() cannot call back a handler already queued without an error. This check keeps such a
    // handler from arming the timer again during shutdown.
    if (me->stopping) return;
    me->sweep();
    me->sweep_later(weak);
  });
}

std::expected<std::shared_ptr<Engine>, std::string> DictationService::Impl::server_engine(HttpEngineOptions wanted) {
  wanted.timeout = setting(&DictationSettings::server_timeout);
  return servers.choose(std::move(wanted));
}

Work DictationService::Impl::start_work(const Dictation& d) {
  if (d.unusable) return decoders.start_unusable(*d.unusable);
  Engine& chosen = d.server ? *d.server : *engine;
  return decoders.start(chosen, TranscriptionRequest{d.language, d.vocabulary});
}

// Cancels the engine and hangs up the stream while the entry still holds them, then erases it. A
// coroutine still decoding has its own share of the Work. The iterator is invalid afterwards.
void DictationService::Impl::drop(std::map<std::string, Dictation>::iterator it) {
  if (it->second.work) it->second.work->transcription->cancel();
  if (it->second.hang_up) it->second.hang_up();
  live.erase(it);
}

void DictationService::Impl::sweep() {
  const auto now = Clock::now();
  for (auto it = live.begin(); it != live.end();) {
    // Taken before drop can erase the current entry; erasing from a map leaves the other iterators
    // valid.
    auto next = std::next(it);
    if (it->second.waited_too_long(now)) drop(it);
    it = next;
  }
  whisper.drop_idle(now);
}

// The first source that has an answer wins: a fixed result, a scripted one, the engine's outcome,
// then the mere progress.
json DictationService::Impl::complete_result(const Dictation& d) {
  if (d.fixed) return *d.fixed;
  if (hooks) {
    if (auto scripted = hooks->final_result()) return *scripted;
  }
  if (d.outcome) return *d.outcome;
  return d.progress();
}

void DictationService::Impl::store(const std::string& id, const TranscriptResult& outcome) {
  auto it = live.find(id);
  if (it == live.end()) return;  // deleted: the outcome is thrown away
  Dictation& d = it->second;
  d.outcome = result_object(outcome, d.received);
  d.ended = Clock::now();
  d.decoding = false;
  // The entry gives up its engine state here; with outcome set it no longer counts as under way.
  d.work.reset();
  if (hooks) hooks->transcribed(id, *d.outcome);
  if (!outcome) tell_failure(id, outcome.error().message);
}

std::size_t DictationService::Impl::under_way() const {
  return static_cast<std::size_t>(
      std::count_if(live.begin(), live.end(), [](const auto& held) { return held.second.under_way(); }));
}

void DictationService::Impl::start_recovery(const std::string& id, Dictation& d, const std::shared_ptr<Impl>& self) {
  // From here on the dictation is no longer abandoned: it takes up a place, and another poll does
  // not start a second recovery.
  d.decoding = true;
  auto work = std::make_shared<Work>(start_work(d));
  d.work = work;
  std::weak_ptr<Impl> weak = self;
  // The audio is moved out of the entry, so it is not held twice. The raw pointer me stays valid
  // because the service's destructor joins these threads before it releases impl_.
  asio::co_spawn(
      decoders.threads(),
      [weak, id, work, audio = std::exchange(d.audio, std::string()), me = this]() -> asio::awaitable<void> {
        if (work->in_place) {
          work->feed(audio);
        } else {
          // Capturing by reference works because the outer coroutine, which owns work and audio,
          // waits here until the feed is over.
          co_await asio::co_spawn(
              work->sequence,
              [&]() -> asio::awaitable<void> {
                work->feed(audio);
                co_return;
              },
              asio::use_awaitable);
        }
        TranscriptResult outcome = co_await me->decoders.outcome_of(work);
        if (auto alive = weak.lock()) {
          std::lock_guard lock(alive->mutex);
          alive->store(id, outcome);
        }
      },
      asio::detached);
}

void DictationService::Impl::keep_fewer_recoveries() {
  std::vector<std::map<std::string, Dictation>::iterator> kept;
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->second.abandoned()) kept.push_back(it);
  }
  if (kept.size() <= kKeptRecoveries) return;
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->second.ended < b->second.ended; });
  // Drops from the oldest end until the limit is met: with 18 kept and a limit of 16, i takes 0
  // and 1, and the two oldest go.
  for (std::size_t i = 0; i + kKeptRecoveries < kept.size(); ++i) drop(kept[i]);
}

DictationService::DictationService(LocalService& service, DictationSettings settings, Engine& engine,
                                   Authorizer authorized, DictationHooks* hooks)
    : impl_(std::make_shared<Impl>()) {
  impl_->service = &service;
  impl_->settings = std::move(settings);
  impl_->hooks = hooks;
  impl_->engine = &engine;
  impl_->authorized = std::move(authorized);
  std::weak_ptr<Impl> weak = impl_;
  Impl::route(service, weak);
  std::lock_guard lock(impl_->mutex);
  impl_->sweep_later(weak);
}

// Cancels running engines so that the join need not wait for full decodings. The lock is released
// before the join, because a finishing recovery needs the mutex to store its outcome and would
// otherwise block it forever.
DictationService::~DictationService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->sweeper.cancel();
    for (auto& [_, d] : impl_->live) {
      if (d.work) d.work->transcription->cancel();
    }
  }
  impl_->decoders.join();
}

// A fixed result is neither under way nor ever expired by the sweep; it stays until a DELETE
// removes it or the service ends.
void DictationService::add_existing(const std::string& id, json result) {
  std::lock_guard lock(impl_->mutex);
  Dictation dictation;
  dictation.fixed = std::move(result);
  impl_->live[id] = std::move(dictation);
}

std::size_t DictationService::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live.size();
}

}  // namespace local_service
