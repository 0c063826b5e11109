#pragma once
// The dictations' decoding: each dictation's engine state, fed in order, and the threads it
// runs on. Decoding never runs on the service's network thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "local_service/engines/engine.h"
#include "local_service/running_guesses.h"

namespace local_service {

// One dictation's decoding: its engine state, fed in order through its own strand. Made when
// the dictation's stream opens and kept until its outcome.
struct Work {
  std::shared_ptr<Transcription> transcription;
  boost::asio::strand<boost::asio::thread_pool::executor_type> sequence;
  bool in_place = false;  // the engine costs nothing: fed and finished where the audio arrives
  // Set when the engine threw while fed (out of memory, say): the dictation then fails at
  // finish instead of ending the service. Written and read in the work's sequence only.
  bool broken = false;
  // Where the running guesses go; null when the stream sends none. Set before the first
  // piece; the two below are the sequence's.
  std::shared_ptr<Guesses> guesses;
  std::chrono::steady_clock::time_point next_guess{};
  std::string last_guess;

  void feed(std::string_view piece);
  // Hands the engine's running guess to the stream when it changed; an empty one (nothing
  // heard yet, or an engine that tells nothing before the end) is never sent.
  void guess();
  // The engine's outcome; whatever it throws is a failed dictation, never an exception that
  // would leave the stream's teardown undone.
  TranscriptResult finish();
};

// The threads the dictations decode on. Each dictation's pieces go through its own strand,
// so a decoder sees one thread at a time and the audio in order; engines that wait for
// another server finish on threads of their own, so a slow server never holds the decoding
// threads. Lives as long as the dictation service.
class Decoders {
 public:
  // The decoding of a dictation on `engine`.
  Work start(Engine& engine, const TranscriptionRequest& request);
  // The decoding of a dictation whose chosen engine cannot be used (an address that does not
  // work, a Whisper model missing or damaged):
  // its stream runs as usual, and its outcome says why.
  Work start_unusable(TranscriptFailure reason);

  // The engine's outcome for what the work was fed, on the thread its kind of engine uses.
  boost::asio::awaitable<TranscriptResult> outcome_of(std::shared_ptr<Work> work);

  // The decoding threads, also for the service's own timers and recoveries.
  boost::asio::thread_pool& threads() { return decoders_; }
  // Waits for every decoding to end.
  void join();

 private:
  boost::asio::thread_pool decoders_{2};
  boost::asio::thread_pool waiting_{8};
};

}  // namespace local_service
