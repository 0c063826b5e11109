// The desktop's keymap as the compositor sends it to this application's own Wayland
// connection, read through GDK: the only file of Wayland typing that includes GDK.
#include <gdk/gdk.h>

#include <chrono>
#include <future>

#include "core/glib_ref.h"
#include "output/wayland_typing.h"

namespace talvira {
namespace {

// How long the caller waits for the main thread's answer (it may be busy or ending).
constexpr auto kMainThreadLimit = std::chrono::seconds(2);

bool keymap_has(GdkKeymap* keymap, guint keyval) {
  GdkKeymapKey* raw_keys = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keyval(keymap, keyval, &raw_keys, &count)) return false;
  const GOwned<GdkKeymapKey, g_free> keys(raw_keys);
  // The compositor looks a keysym up in the current layout only; with several layouts
  // the first one is the usual current one.
  bool found = false;
  for (gint i = 0; i < count; ++i) found = found || keys.get()[i].group == 0;
  return found;
}

// On the main thread.
std::optional<std::vector<std::uint32_t>> lookup(const std::u32string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  if (!keymap) return std::nullopt;
  std::vector<std::uint32_t> keysyms;
  keysyms.reserve(text.size());
  for (char32_t ch : text) {
    guint keyval = 0;
    if (ch == U'\n' || ch == U'\r') keyval = GDK_KEY_Return;
    else if (ch == U'\t') keyval = GDK_KEY_Tab;
    else keyval = gdk_unicode_to_keyval(ch);
    if (!keymap_has(keymap, keyval)) {
      // Keymaps may name a character by its Unicode keysym instead of a legacy one.
      const guint unicode = 0x01000000u | static_cast<guint>(ch);
      if (unicode == keyval || !keymap_has(keymap, unicode)) return std::nullopt;
      keyval = unicode;
    }
    keysyms.push_back(keyval);
  }
  return keysyms;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> desktop_keymap_keysyms(App& app, const std::u32string& text) {
  auto answer = std::make_shared<std::promise<std::optional<std::vector<std::uint32_t>>>>();
  auto future = answer->get_future();
  app.post_to_main([answer, text] { answer->set_value(lookup(text)); });
  if (future.wait_for(kMainThreadLimit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace talvira
