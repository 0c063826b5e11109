/*
 * Feeds a dictation's audio to its engine, passes on running guesses and obtains the outcome on a
 * thread that suits the engine. Decoders makes a Work bound to a strand of its own; pieces then go
 * through feed, and outcome_of runs finish. Exceptions derived from std::exception stop here: a
 * throwing feed sets broken, after which further pieces are skipped and finish answers
 * engine_failed.
 */
#include "local_service/decoding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <utility>

namespace local_service {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

TranscriptFailure engine_broke() {
  return TranscriptFailure{"engine_failed", "The speech engine failed while transcribing this dictation."};
}

asio::awaitable<void> nothing() { co_return; }

// Takes the pointer by value, so the coroutine itself keeps the Work alive until finish returns.
asio::awaitable<TranscriptResult> finish_transcription(std::shared_ptr<Work> work) { co_return work->finish(); }

// An engine the session request chose that cannot be used: the audio is not looked at.
class Unusable final : public Transcription {
 public:
  explicit Unusable(TranscriptFailure reason) : reason_(std::move(reason)) {}
  void feed(std::string_view) override {}
  TranscriptResult finish() override { return std::unexpected(reason_); }

 private:
  TranscriptFailure reason_;
};

}  // namespace

void Work::feed(std::string_view piece) {
  if (broken) return;
  try {
    transcription->feed(piece);
  } catch (const std::exception&) {
    broken = true;
    return;
  }
  if (guesses && Clock::now() >= next_guess) guess();
}

void Work::guess() {
  // Set before partial runs, so a guess that throws, is empty or has not changed also uses up its
  // interval.
  next_guess = Clock::now() + kGuessEvery;
  std::string text;
  try {
    text = transcription->partial();
  } catch (const std::exception&) {
    return;  // only the guess is lost: the outcome is asked for on its own
  }
  if (text.empty() || text == last_guess) return;
  last_guess = text;
  guesses->offer(std::move(text));
}

TranscriptResult Work::finish() {
  if (broken) return std::unexpected(engine_broke());
  try {
    return transcription->finish();
  } catch (const std::exception&) {
    return std::unexpected(engine_broke());
  }
}

Work Decoders::start(Engine& engine, const TranscriptionRequest& request) {
  return Work{engine.begin(request), asio::make_strand(decoders_), engine.decodes_instantly()};
}

Work Decoders::start_unusable(TranscriptFailure reason) {
  return Work{std::make_shared<Unusable>(std::move(reason)), asio::make_strand(decoders_), true};
}

// Work marked in_place finishes right in the calling coroutine, ordinary decoding on the work's
// strand. Work that waits on a server first sends an empty coroutine through the strand, then
// finishes on the waiting_ threads.
asio::awaitable<TranscriptResult> Decoders::outcome_of(std::shared_ptr<Work> work) {
  if (work->in_place) co_return work->finish();
  if (!work->transcription->waits_on_server()) {
    co_return co_await asio::co_spawn(work->sequence, finish_transcription(work), asio::use_awaitable);
  }
  co_await asio::co_spawn(work->sequence, nothing(), asio::use_awaitable);  // after the pieces fed so far
  co_return co_await asio::co_spawn(waiting_, finish_transcription(work), asio::use_awaitable);
}

void Decoders::join() {
  decoders_.join();
  waiting_.join();
}

}  // namespace local_service
