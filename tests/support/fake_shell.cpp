/*
 * Keeps a desktop shell as plain records and runs its "main thread" as a queue served by one
 * worker thread. Two locks split the state: `mutex_` guards the records and the stored handlers,
 * `queue_mutex_` only the queue and its stop flag. Handlers such as the tray menu's, the event
 * listener and the clipboard backend are copied under `mutex_` and called after it is released,
 * because they may call back into the shell and the mutex is not recursive. The harness builds an
 * app on this shell, posts work to the queue and waits on futures for the answers, so its waiting
 * calls belong on the test's thread, not on the fake main thread.
 */
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>

#include "app/bridge.h"
#include "app/startup.h"
#include "app/windows.h"
#include "output/clipboard.h"

namespace talvira::testing {

// The window records are filled in before the thread starts, so no lock is needed here. The
// overlay begins unfocusable: `focus_window` refuses it until `set_window_focusable` changes that.
FakeShell::FakeShell() {
  windows_["main"] = FakeWindow{.visible = true};
  windows_["overlay"] = FakeWindow{.visible = false, .focusable = false, .width = 360, .height = 76};
  main_ = std::thread([this] {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(queue_mutex_);
        queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // After the wait the queue can only be empty when the shell is stopping, so this is the
        // thread's one way out.
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the queue lock released, so the item can post more work without blocking on
      // itself.
      fn();
    }
  });
}

// Drops the items that have not started, lets the one that is running finish, and joins. An item
// still in the queue at this point never runs; call `drain_main` first if it matters.
FakeShell::~FakeShell() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queue_cv_.notify_all();
  main_.join();
}

// The caller must hold `mutex_`; taking it here would lock it twice.
bool FakeShell::failing(const std::string& name) { return failing_.count(name) > 0; }

// The caller must hold `mutex_` and keep it while using the pointer, since `remove_window` may
// erase the record once the lock is free. Null for an unknown label.
FakeWindow* FakeShell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::map<std::string, FakeWindow, std::less<>> FakeShell::windows_snapshot() {
  std::lock_guard lock(mutex_);
  return windows_;
}

// `fn` runs under the lock, so it must change only the record it is given: calling a locking
// method of the shell from it would deadlock. An unknown label is ignored and `fn` is not called.
void FakeShell::with_window(std::string_view label, const std::function<void(FakeWindow&)>& fn) {
  std::lock_guard lock(mutex_);
  if (auto* w = window(label)) fn(*w);
}

void FakeShell::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void FakeShell::fail_operation(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_.insert(name);
}

void FakeShell::restore_operation(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_.erase(name);
}

void FakeShell::set_cursor(std::optional<Point> cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::vector<Event> FakeShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> FakeShell::events_named(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void FakeShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<std::string> FakeShell::opened_urls() {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<std::string> FakeShell::tooltips() {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

std::optional<int> FakeShell::quit_status() {
  std::lock_guard lock(mutex_);
  return quit_status_;
}

void FakeShell::press_tray_item(std::string_view id) {
  // The closure owns its copy of the id, as it runs on another thread.
  std::string item(id);
  run_on_main([this, item] {
    std::function<void(std::string_view)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_menu_;
    }
    if (handler) handler(item);
  });
}

bool FakeShell::login_startup() const {
  std::lock_guard lock(mutex_);
  return login_startup_;
}

void FakeShell::set_login_startup_state(bool enabled) {
  std::lock_guard lock(mutex_);
  login_startup_ = enabled;
}

// Posts a wrapper that fulfils a promise after `fn` returns. Never call it from the fake main
// thread: the wrapper would queue behind the very item that waits for it.
void FakeShell::run_on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  post_to_main([&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the main thread is stuck";
}

// The queue is first in, first out, so an empty item finishes only after those posted before it.
// Work that those items post in turn may land behind it and is not waited for.
void FakeShell::drain_main() {
  run_on_main([] {});
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return window(label) != nullptr;
}

bool FakeShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w || failing("show")) return false;
  w->visible = true;
  return true;
}

// A hidden window also loses its focus flag, so `is_window_active` turns false with it. Showing it
// again does not bring the focus back.
bool FakeShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w || failing("hide")) return false;
  w->visible = false;
  w->focused = false;
  return true;
}

bool FakeShell::unminimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w || failing("unminimize")) return false;
  w->minimized = false;
  return true;
}

// Sets the flag on this window alone: other windows keep theirs, and a hidden window can be
// focused too.
bool FakeShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w || failing("focus") || !w->focusable) return false;
  w->focused = true;
  return true;
}

bool FakeShell::set_window_focusable(std::string_view label, bool focusable) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w) return false;
  w->focusable = focusable;
  return true;
}

bool FakeShell::set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w) return false;
  w->width = width;
  w->height = height;
  return true;
}

bool FakeShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w) return false;
  w->x = x;
  w->y = y;
  return true;
}

bool FakeShell::set_window_accepts_mouse(std::string_view label, bool accepts) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (!w) return false;
  w->accepts_mouse = accepts;
  return true;
}

std::optional<Monitor> FakeShell::window_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  return w ? w->monitor : std::nullopt;
}

std::optional<Point> FakeShell::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::optional<Monitor> FakeShell::monitor_at(Point p) {
  std::lock_guard lock(mutex_);
  // The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds x 1919 but
  // not 1920, which falls to a neighbour starting there. The width is widened to a signed 64-bit
  // value so that a negative origin adds up correctly. Where monitors overlap, the first in the
  // list wins.
  for (const Monitor& m : monitors_)
    if (p.x >= m.x && p.y >= m.y && p.x < m.x + std::int64_t(m.width) && p.y < m.y + std::int64_t(m.height)) return m;
  return std::nullopt;
}

bool FakeShell::is_window_active(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  return w && w->focused;
}

bool FakeShell::open_clipboard() {
  std::lock_guard lock(mutex_);
  if (failing("clipboard_open")) return false;
  // Only successful opens are counted.
  ++clipboard_opens_;
  return true;
}

bool FakeShell::set_clipboard_text(const std::string& text) {
  std::function<bool(const std::string&)> backend;
  {
    std::lock_guard lock(mutex_);
    if (failing("clipboard_set")) return false;
    // Recorded before the backend is asked, so `clipboard_text` shows the new text even if the
    // backend then returns false. With "clipboard_set" failing, the old text stays.
    clipboard_ = text;
    backend = clipboard_backend_;
  }
  return !backend || backend(text);
}

void FakeShell::set_clipboard_backend(std::function<bool(const std::string&)> backend) {
  std::lock_guard lock(mutex_);
  clipboard_backend_ = std::move(backend);
}

std::optional<std::string> FakeShell::clipboard_text() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

int FakeShell::clipboard_opens() {
  std::lock_guard lock(mutex_);
  return clipboard_opens_;
}

Status FakeShell::build_tray(std::vector<TrayEntry> menu, std::function<void(std::string_view item)> on_menu) {
  std::lock_guard lock(mutex_);
  if (failing("tray")) return fail("The tray icon could not be created.");
  // A non-empty menu is the mark of a tray already built. A failed build changes neither menu nor
  // handler, so it can be tried again after `restore_operation`.
  if (!tray_menu_.empty()) return fail("The tray icon was already created.");
  tray_menu_ = std::move(menu);
  on_menu_ = std::move(on_menu);
  return {};
}

// Checks only that the submenu exists and has options. The option itself is stored unchecked, and
// `tray_checked` later compares it with the menu.
bool FakeShell::set_tray_checked(std::string_view submenu, std::string_view option) {
  std::lock_guard lock(mutex_);
  auto entry = std::find_if(tray_menu_.begin(), tray_menu_.end(),
                            [&](const TrayEntry& e) { return e.id == submenu && !e.options.empty(); });
  if (entry == tray_menu_.end()) return false;
  tray_checked_[std::string(submenu)] = std::string(option);
  return true;
}

std::vector<TrayEntry> FakeShell::tray_menu() {
  std::lock_guard lock(mutex_);
  return tray_menu_;
}

std::string FakeShell::tray_checked(std::string_view submenu) {
  std::lock_guard lock(mutex_);
  auto checked = tray_checked_.find(submenu);
  if (checked == tray_checked_.end()) return "";
  // With options "a" and "b", a stored "b" gives "b", while a stored "c" matches nothing and gives
  // "".
  for (const TrayEntry& entry : tray_menu_) {
    if (entry.id != submenu) continue;
    for (const TrayEntry& option : entry.options)
      if (option.id == checked->second) return option.id;
  }
  return "";
}

bool FakeShell::set_tray_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  tooltips_.emplace_back(tooltip);
  return true;
}

Status FakeShell::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (failing("open_url")) return fail("Could not open the address.");
  urls_.push_back(url);
  return {};
}

Result<bool> FakeShell::login_startup_enabled() {
  std::lock_guard lock(mutex_);
  if (failing("login_startup")) return fail("Could not read the login startup entry.");
  return login_startup_;
}

// Shares the failure name "login_startup" with the read, so both fail together; a failed change
// leaves the state as it was.
Status FakeShell::set_login_startup(bool enabled) {
  std::lock_guard lock(mutex_);
  if (failing("login_startup")) return fail("Could not change the login startup entry.");
  login_startup_ = enabled;
  return {};
}

// Records the event first, then posts the delivery, so true means recorded, not yet heard. With
// "emit" failing, the event is neither recorded nor delivered.
bool FakeShell::emit(std::string_view name, const json& payload) {
  std::function<void(std::string_view, const json&)> listener;
  {
    std::lock_guard lock(mutex_);
    if (failing("emit")) return false;
    events_.push_back(Event{std::string(name), payload});
    listener = listener_;
  }
  // The closure holds its own name, payload and listener because it runs after this call may have
  // returned. A listener installed later does not receive this event.
  if (listener) post_to_main([listener, name = std::string(name), payload] { listener(name, payload); });
  return true;
}

void FakeShell::listen_to_events(std::function<void(std::string_view name, const json& payload)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void FakeShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(queue_mutex_);
    // Work posted once the destructor has begun is dropped silently, since no thread would run it.
    if (stopping_) return;
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_one();
}

// Only records the status, the last call winning; the fake main thread goes on running.
void FakeShell::quit(int status) {
  std::lock_guard lock(mutex_);
  quit_status_ = status;
}

namespace {

std::filesystem::path make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvira-test-XXXXXX").string();
  // mkdtemp creates the folder and writes its real name over the X's in place, which is why the
  // string must be writable.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

AppConfig test_config(std::vector<std::string> args, const std::filesystem::path& home,
                      const std::function<void(AppConfig&)>& adjust) {
  AppConfig config;
  config.secret_store = std::make_shared<MemorySecretStore>();
  config.local_secret_store = std::make_shared<MemorySecretStore>();
  config.server_key_store = std::make_shared<MemorySecretStore>();
  // Nothing listens there: a test that chooses the local service says where it is.
  config.local_api_base_url = "https://127.0.0.1:1";
  config.local_sign_in_base_url = "http://127.0.0.1:1";
  config.api_base_url = "https://127.0.0.1:1";
  config.site_base_url = "https://site.test";
  config.args = std::move(args);
  config.config_home = home;
  // Runs last so that it can override every default above.
  if (adjust) adjust(config);
  return config;
}

}  // namespace

// A new registration replaces the previous one; a refused one leaves the previous shortcut and
// handler working.
Status FakeGlobalShortcuts::register_shortcut(const Shortcut& shortcut, std::function<void(bool)> on_key) {
  std::lock_guard lock(mutex_);
  if (refuse_register_) return fail("The combination is taken.");
  registered_ = shortcut;
  on_key_ = std::move(on_key);
  return {};
}

Status FakeGlobalShortcuts::unregister_all() {
  std::lock_guard lock(mutex_);
  // A refusal keeps the handler, so `press` still reaches it.
  if (refuse_unregister_) return fail("The combination was not released.");
  registered_.reset();
  on_key_ = nullptr;
  return {};
}

std::optional<Shortcut> FakeGlobalShortcuts::registered() {
  std::lock_guard lock(mutex_);
  return registered_;
}

// Runs the handler on the calling thread without the lock, so it may register or unregister from
// inside. Does nothing when no shortcut is registered.
void FakeGlobalShortcuts::press(bool pressed) {
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_key_;
  }
  if (handler) handler(pressed);
}

void FakeGlobalShortcuts::refuse_register(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_register_ = refuse;
}

void FakeGlobalShortcuts::refuse_unregister(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_unregister_ = refuse;
}

// Members are built in the order of their declaration, not of this list: the folder has to exist
// before the app's configuration names it.
Harness::Harness(std::vector<std::string> args, const std::function<void(AppConfig&)>& adjust)
    : config_home(make_temp_folder()),
      app(shell, runtime, test_config(std::move(args), config_home, adjust)),
      shortcuts(std::make_shared<FakeGlobalShortcuts>()) {
  install_presentation(app);
  install_global_shortcuts(shortcuts);
  reset_clipboard_slot();
}

// The queue is drained while the app and the runtime still exist, since posted items may use them.
// The folder goes after the runtime has been stopped.
Harness::~Harness() {
  install_global_shortcuts(nullptr);
  shell.drain_main();
  runtime.stop();
  // With an error code the removal reports failure instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(config_home, ec);
}

Status Harness::setup() {
  // Starts as a failure because an empty Status means success.
  Status result = fail("setup did not run");
  shell.run_on_main([&] { result = run_setup(app); });
  return result;
}

Result<json> Harness::invoke(std::string_view name, json args) {
  // Shared with the callback, so an answer that comes after the deadline still finds a living
  // promise. The command must answer once only: a second `set_value` throws.
  auto answer = std::make_shared<std::promise<Result<json>>>();
  auto future = answer->get_future();
  std::string command(name);
  shell.post_to_main([this, command, args = std::move(args), answer] {
    invoke_command(app, command, args, [answer](Result<json> r) { answer->set_value(std::move(r)); });
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the command " << command << " never settled";
    return fail("never settled");
  }
  return future.get();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look catches a condition that came true during the final sleep, and makes a zero
  // deadline still check once.
  return done();
}

}  // namespace talvira::testing
