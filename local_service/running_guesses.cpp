/*
 * Hands each guess from the decoding's thread over to the stream's executor, until closing turns
 * further ones away.
 */
#include "local_service/running_guesses.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace local_service {

Guesses::Guesses(boost::asio::any_io_executor on) : executor(std::move(on)), wake(executor), writer_done(executor) {}

void Guesses::offer(std::string text) {
  std::lock_guard lock(mutex);
  if (closed) return;
  // The queued handler shares ownership, so the object outlives it.
  boost::asio::post(executor, [self = shared_from_this(), text = std::move(text)]() mutable {
    self->newest = std::move(text);
    self->wake.cancel();
  });
}

void Guesses::close() {
  std::lock_guard lock(mutex);
  closed = true;
}

}  // namespace local_service
