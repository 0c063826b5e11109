#pragma once
// Hands work to a thread that runs a GLib main context (the GTK main thread, a portal
// client's bus thread) from any thread.
#include <functional>

struct _GMainContext;

namespace talvira {

// GLib's G_PRIORITY_DEFAULT_IDLE and G_PRIORITY_DEFAULT.
inline constexpr int kGlibIdlePriority = 200;
inline constexpr int kGlibDefaultPriority = 0;

// Runs `fn` on the thread that iterates `context` (null: the default context) as a
// one-off source of `priority`, which wakes that thread up.
void post_to_context(::_GMainContext* context, std::function<void()> fn, int priority = kGlibIdlePriority);

}  // namespace talvira
