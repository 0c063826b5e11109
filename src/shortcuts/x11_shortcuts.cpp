// The X11 global-shortcut provider. One thread ("x11-shortcuts") owns its own X connection:
// it grabs the registered key with its modifiers on the root window (once for every
// combination of Caps Lock and Num Lock, which would otherwise stop the grab from matching),
// asks the server for detectable auto-repeat so a held key reports one press, and reports
// each press and release to the handler on that thread. Other threads hand their requests
// to it and wait for the answer.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/posted_request.h"
#include "output/x11_display.h"
#include "shortcuts/global_shortcuts.h"

// Xlib's macros (Status, None, Bool) clash with ordinary names, so it comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace talvira {
namespace {

// talvira::Status under another name: Xlib defines a macro called Status.
using Outcome = std::expected<void, std::string>;

std::optional<KeySym> keysym_of(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F' && key[1] != '0') {
    int n = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return std::nullopt;
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 35) return XK_F1 + (n - 1);
    return std::nullopt;
  }
  static const std::pair<const char*, KeySym> kNamed[] = {
      {"Space", XK_space},    {"ArrowUp", XK_Up},       {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left}, {"ArrowRight", XK_Right}, {"Enter", XK_Return},
      {"Tab", XK_Tab},        {"Escape", XK_Escape},    {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},  {"Insert", XK_Insert},    {"Home", XK_Home},
      {"End", XK_End},        {"PageUp", XK_Prior},     {"PageDown", XK_Next},
      {"Minus", XK_minus},    {"Equal", XK_equal},      {"Comma", XK_comma},
      {"Period", XK_period},
  };
  for (const auto& [name, sym] : kNamed)
    if (key == name) return sym;
  return std::nullopt;
}

unsigned int modifier_mask(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kControl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

// The modifier bit that Num Lock sets on this server (usually Mod2), or 0.
unsigned int num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  if (!num_lock) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned int mask = 0;
  for (int modifier = 0; modifier < 8 && !mask; ++modifier)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock) mask = 1u << modifier;
  XFreeModifiermap(map);
  return mask;
}

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(std::unique_ptr<X11Display> display, std::chrono::milliseconds answer_limit)
      : display_(std::move(display)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), answer_limit_(answer_limit) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_->get(), True, &supported);
    detectable_repeat_ = supported;
    display_->sync_and_take_error();
    thread_ = std::thread([this] { run(); });
  }

  ~X11Shortcuts() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    close(wake_);
  }

  Outcome register_shortcut(const Shortcut& shortcut, std::function<void(bool)> on_key) override {
    // A grab that completes after its caller gave up is released again at once, so the
    // caller's failure stays true and no second combination stays grabbed.
    return on_thread(
        [this, shortcut, on_key = std::move(on_key)]() mutable -> Outcome { return grab(shortcut, std::move(on_key)); },
        [this](Outcome& late) {
          if (late) ungrab_last();
        });
  }

  Outcome unregister_all() override {
    return on_thread([this]() -> Outcome { return ungrab_all(); });
  }

 private:
  struct Grab {
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
    std::vector<unsigned int> masks;  // every mask actually grabbed
    std::function<void(bool)> on_key;
    bool down = false;
  };

  Outcome on_thread(std::function<Outcome()> request, std::function<void(Outcome&)> undo = {}) {
    PostedRequest<Outcome> posted;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::unexpected<std::string>("The shortcut facility has stopped.");
      requests_.push_back(posted.work(std::move(request), std::move(undo)));
    }
    wake();
    auto answer = posted.wait(answer_limit_);
    if (!answer) return std::unexpected<std::string>("The shortcut facility did not answer.");
    return std::move(*answer);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
  }

  Outcome grab(const Shortcut& shortcut, std::function<void(bool)> on_key) {
    Display* display = display_->get();
    auto sym = keysym_of(shortcut.key);
    const KeyCode keycode = sym ? XKeysymToKeycode(display, *sym) : 0;
    if (!keycode) return std::unexpected<std::string>("No key produces this shortcut.");
    Grab next;
    next.keycode = keycode;
    next.modifiers = modifier_mask(shortcut.modifiers);
    next.on_key = std::move(on_key);
    const unsigned int num_lock = num_lock_mask(display);
    const Window root = DefaultRootWindow(display);
    for (unsigned int locks : {0u, static_cast<unsigned int>(LockMask), num_lock, LockMask | num_lock}) {
      const unsigned int mask = next.modifiers | locks;
      if (std::find(next.masks.begin(), next.masks.end(), mask) != next.masks.end()) continue;
      XGrabKey(display, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
      next.masks.push_back(mask);
    }
    // Another client holding any of these combinations refuses the grab (BadAccess).
    if (display_->sync_and_take_error() != 0) {
      for (unsigned int mask : next.masks) XUngrabKey(display, keycode, mask, root);
      display_->sync_and_take_error();
      return std::unexpected<std::string>("The combination is taken.");
    }
    grabs_.push_back(std::move(next));
    return {};
  }

  void ungrab_last() {
    if (grabs_.empty()) return;
    Display* display = display_->get();
    const Window root = DefaultRootWindow(display);
    for (unsigned int mask : grabs_.back().masks) XUngrabKey(display, grabs_.back().keycode, mask, root);
    grabs_.pop_back();
    display_->sync_and_take_error();
  }

  Outcome ungrab_all() {
    Display* display = display_->get();
    const Window root = DefaultRootWindow(display);
    for (const Grab& g : grabs_)
      for (unsigned int mask : g.masks) XUngrabKey(display, g.keycode, mask, root);
    grabs_.clear();
    if (display_->sync_and_take_error() != 0) return std::unexpected<std::string>("The combination was not released.");
    return {};
  }

  void handle(XEvent& event) {
    Display* display = display_->get();
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const bool pressed = event.type == KeyPress;
    if (!pressed && !detectable_repeat_ && XPending(display)) {
      // Without detectable auto-repeat a held key sends release+press pairs with one time.
      XEvent next;
      XPeekEvent(display, &next);
      if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode && next.xkey.time == event.xkey.time) {
        XNextEvent(display, &next);
        return;
      }
    }
    for (Grab& g : grabs_) {
      if (g.keycode != event.xkey.keycode || g.down == pressed) continue;
      // The grab is exact, so a press carries the combination's modifiers; a release ends
      // the hold whatever the user let go of first.
      g.down = pressed;
      if (g.on_key) g.on_key(pressed);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "x11-shortcuts");
    Display* display = display_->get();
    for (;;) {
      std::deque<std::function<void()>> requests;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        requests.swap(requests_);
        stopping = stopping_;
      }
      for (auto& request : requests) request();
      if (stopping) break;
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = read(wake_, &count, sizeof count);
      }
    }
    (void)ungrab_all();  // the display closes next: what it still grabbed goes with it
  }

  std::unique_ptr<X11Display> display_;
  const int wake_;
  const std::chrono::milliseconds answer_limit_;
  bool detectable_repeat_ = false;
  std::vector<Grab> grabs_;  // the X thread's alone

  std::mutex mutex_;
  std::deque<std::function<void()>> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> start_x11_shortcuts(std::chrono::milliseconds answer_limit) {
  auto display = X11Display::open();
  if (!display) return nullptr;
  return std::make_shared<X11Shortcuts>(std::move(display), answer_limit);
}

}  // namespace talvira
