/*
 * Keeps the last typing in an Asio service on the runtime's context, which the free functions look
 * up on each call.
 */
#include "output/typing_run.h"

#include <glib.h>

#include <mutex>

namespace talvira {
namespace {

constexpr int kTailCodePoints = 8;

class TypingRun final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TypingRun(asio::execution_context& context) : service(context) {}

  // Reads and empties the record under one lock, so two callers can't both get it.
  std::optional<LastTyping> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(last_, std::nullopt);
  }
  void set(LastTyping typing) {
    std::lock_guard lock(mutex_);
    last_ = std::move(typing);
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::optional<LastTyping> last_;
};

// The first call creates the service, so taking before anything was set yields nullopt.
TypingRun& typing_run(App& app) {
  return asio::use_service<TypingRun>(static_cast<asio::execution_context&>(app.runtime().io()));
}

}  // namespace

std::string typing_tail(std::string_view typed) {
  const char* begin = typed.data();
  const char* at = typed.data() + typed.size();
  for (int i = 0; i < kTailCodePoints && at != begin; ++i) {
    // Steps back a whole code point, so the cut never splits one: ten two-byte letters leave the
    // last 16 bytes.
    const char* previous = g_utf8_find_prev_char(begin, at);
    if (!previous) break;
    at = previous;
  }
  return std::string(at, typed.data() + typed.size());
}

std::optional<LastTyping> take_last_typing(App& app) { return typing_run(app).take(); }

void remember_typing(App& app, LastTyping typing) { typing_run(app).set(std::move(typing)); }

}  // namespace talvira
