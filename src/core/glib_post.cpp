#include "core/glib_post.h"

#include <glib.h>

#include <atomic>

namespace talvira {

static_assert(kGlibIdlePriority == G_PRIORITY_DEFAULT_IDLE && kGlibDefaultPriority == G_PRIORITY_DEFAULT);

void post_to_context(GMainContext* context, std::function<void()> fn, int priority) {
  // GLib hands the source over under its own futex-based locks, which the race detector
  // cannot see; the release/acquire pair says the function was built before it runs.
  struct Posted {
    std::function<void()> fn;
    std::atomic<bool> published{false};
  };
  auto* posted = new Posted{std::move(fn)};
  posted->published.store(true, std::memory_order_release);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        (void)posted->published.load(std::memory_order_acquire);
        posted->fn();
        return G_SOURCE_REMOVE;
      },
      posted,
      [](gpointer data) {
        auto* posted = static_cast<Posted*>(data);
        (void)posted->published.load(std::memory_order_acquire);
        delete posted;
      });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace talvira
