#pragma once
// A dictation's running guesses on their way from its decoding to its stream. The decoding
// offers each new guess from its own thread; the stream's writer, on the stream's executor,
// sends the newest one when it may, so a client that reads slowly holds up at most one
// message and the service keeps only the newest guess for it. Shared by the two; the stream
// closes it when it ends, after which offers are dropped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace local_service {

// The shortest time between two running guesses sent on a stream; the engine is asked for
// its guess no more often.
inline constexpr std::chrono::milliseconds kGuessEvery{200};

struct Guesses : std::enable_shared_from_this<Guesses> {
  explicit Guesses(boost::asio::any_io_executor on);

  // From the decoding's thread.
  void offer(std::string text);
  void close();

  std::mutex mutex;
  bool closed = false;  // under `mutex`
  const boost::asio::any_io_executor executor;
  // The rest lives on the stream's executor.
  std::string newest;
  std::string sent;
  bool stopped = false;  // "finish" arrived or the stream ends: nothing more is sent
  bool writing = true;   // the writer runs
  boost::asio::steady_timer wake;
  boost::asio::steady_timer writer_done;
};

}  // namespace local_service
