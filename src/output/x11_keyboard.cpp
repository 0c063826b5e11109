// The X11 keyboard simulator: libxdo sending XTest key events to whichever window has the
// keyboard focus. A character without a key on the current layout is bound to a spare key
// code (one without symbols) for the rest of the typing run. Applications fetch a changed
// keyboard map lazily, when they handle the key event, so a binding must outlive its key
// event by a while: the spare codes are used in turn (least recently used first) and are
// emptied again only when the run ends.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "output/keyboard.h"
#include "output/x11_display.h"

// Xlib's macros (Status, None, Bool) clash with ordinary names, so it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern "C" {
#include <xdo.h>
}

namespace talvira {
namespace {

// libxdo sleeps this long after the press and again after the release: 12 ms per click.
constexpr useconds_t kHalfClickMicros = 6000;
constexpr auto kHeldKeysWait = std::chrono::milliseconds(1000);
constexpr auto kHeldKeysPoll = std::chrono::milliseconds(10);
// How long the last bindings stay after the last click, for the target to look them up.
constexpr auto kBindingGrace = std::chrono::milliseconds(200);

KeySym keysym_for(char32_t ch) {
  if (ch == U'\n' || ch == U'\r') return XK_Return;
  if (ch == U'\t') return XK_Tab;
  // Latin-1 characters are their own key symbols; everything else has a Unicode one.
  if (ch < 0x100) return static_cast<KeySym>(ch);
  return static_cast<KeySym>(0x01000000 | ch);
}

class X11Keyboard final : public Keyboard {
 public:
  X11Keyboard(std::unique_ptr<X11Display> display, xdo_t* xdo) : display_(std::move(display)), xdo_(xdo) {
    find_spare_key_codes();
  }
  ~X11Keyboard() override {
    if (std::any_of(spare_.begin(), spare_.end(), [](const Spare& s) { return s.symbol != NoSymbol; })) {
      std::this_thread::sleep_for(kBindingGrace);
      for (Spare& spare : spare_) {
        if (spare.symbol == NoSymbol) continue;
        KeySym empty = NoSymbol;
        XChangeKeyboardMapping(display_->get(), spare.code, 1, &empty, 1);
      }
      display_->sync_and_take_error();
    }
    xdo_free(xdo_);
  }

  void release_held_keys() override {
    const auto deadline = std::chrono::steady_clock::now() + kHeldKeysWait;
    while (any_key_held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kHeldKeysPoll);
    charcodemap_t* held = nullptr;
    int count = 0;
    if (xdo_get_active_modifiers(xdo_, &held, &count) == XDO_SUCCESS && count > 0)
      xdo_clear_active_modifiers(xdo_, CURRENTWINDOW, held, count);
    std::free(held);
    display_->sync_and_take_error();
  }

  bool click(char32_t ch) override {
    if (!is_typeable(ch)) return false;
    charcodemap_t key{};
    key.key = static_cast<wchar_t>(ch);
    key.symbol = keysym_for(ch);
    key.needs_binding = 1;
    for (int i = 0; i < xdo_->charcodes_len; ++i) {
      const charcodemap_t& known = xdo_->charcodes[i];
      if (known.symbol == key.symbol && known.code != 0) {
        key.code = known.code;
        key.group = known.group;
        key.modmask = known.modmask;
        key.needs_binding = 0;
        break;
      }
    }
    if (key.needs_binding) {
      auto code = bind(key.symbol);
      if (!code) return false;
      key.code = *code;
      key.needs_binding = 0;
      // A key code bound to one symbol reads as that symbol's lower case without Shift
      // (the core protocol's rule for single-symbol keys), so capitals need Shift.
      KeySym lower = 0, upper = 0;
      XConvertCase(key.symbol, &lower, &upper);
      if (key.symbol == upper && lower != upper) key.modmask = ShiftMask;
    }
    xdo_send_keysequence_window_list_do(xdo_, CURRENTWINDOW, &key, 1, True, nullptr, kHalfClickMicros);
    xdo_send_keysequence_window_list_do(xdo_, CURRENTWINDOW, &key, 1, False, nullptr, kHalfClickMicros);
    return display_->sync_and_take_error() == 0 && key.code != 0;
  }

 private:
  struct Spare {
    KeyCode code = 0;
    KeySym symbol = NoSymbol;  // bound by this run
    std::uint64_t used = 0;    // click counter at the last use
  };

  void find_spare_key_codes() {
    Display* display = display_->get();
    int low = 0, high = 0, per_code = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per_code);
    if (!map) return;
    for (int code = low; code <= high; ++code) {
      const KeySym* syms = map + (code - low) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
        spare_.push_back(Spare{static_cast<KeyCode>(code)});
    }
    XFree(map);
  }

  // A key code that produces `symbol` now: one already bound in this run, else the least
  // recently used spare code, rebound.
  std::optional<KeyCode> bind(KeySym symbol) {
    ++clicks_;
    for (Spare& spare : spare_)
      if (spare.symbol == symbol) {
        spare.used = clicks_;
        return spare.code;
      }
    if (spare_.empty()) return std::nullopt;
    Spare& oldest =
        *std::min_element(spare_.begin(), spare_.end(), [](const Spare& a, const Spare& b) { return a.used < b.used; });
    XChangeKeyboardMapping(display_->get(), oldest.code, 1, &symbol, 1);
    if (display_->sync_and_take_error() != 0) return std::nullopt;
    oldest.symbol = symbol;
    oldest.used = clicks_;
    return oldest.code;
  }

  bool any_key_held() {
    char keys[32] = {};
    XQueryKeymap(display_->get(), keys);
    for (char byte : keys)
      if (byte) return true;
    return false;
  }

  std::unique_ptr<X11Display> display_;
  xdo_t* xdo_;
  std::vector<Spare> spare_;
  std::uint64_t clicks_ = 0;
};

}  // namespace

std::unique_ptr<Keyboard> open_x11_keyboard() {
  auto display = X11Display::open();
  if (!display) return nullptr;
  xdo_t* xdo = xdo_new_with_opened_display(display->get(), nullptr, /*close_display_when_freed=*/0);
  if (!xdo) return nullptr;
  xdo->quiet = 1;
  return std::make_unique<X11Keyboard>(std::move(display), xdo);
}

}  // namespace talvira
