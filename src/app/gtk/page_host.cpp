#include "app/gtk/page_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/bridge.h"
#include "app/gtk/bench_marks.h"
#include "app/gtk/page_files.h"
#include "app/web_module.h"
#include "app/windows.h"

namespace talvira {

PageHost::PageHost(ShellWindows& windows, bool automation, std::chrono::milliseconds rest_delay)
    : windows_(windows), automation_(automation), rest_delay_(rest_delay) {}

PageHost::~PageHost() {
  if (rest_timer_) g_source_remove(rest_timer_);
}

void PageHost::attach(App& app) { app_ = &app; }

void PageHost::on_command(const std::string& text, std::function<void(const std::string&)> reply) {
  auto settle = [reply = std::move(reply)](Result<json> answer) {
    json envelope = answer ? json{{"value", *answer}} : json{{"error", answer.error()}};
    reply(dump_compact(envelope));
  };
  std::optional<json> request;
  if (!text.empty()) request = parse_json_strict(text);
  if (!app_ || !request || !request->is_object() || !(*request)["cmd"].is_string()) {
    settle(fail("The bridge could not read this command."));
    return;
  }
  json args = request->contains("args") ? (*request)["args"] : json::object();
  const std::string command = (*request)["cmd"].get<std::string>();
  // The start-up benchmark waits for the main page's first snapshot request.
  if (command == "get_state") {
    bench_mark("get_state");
    bench_page_ready();
  }
  invoke_command(*app_, command, args, std::move(settle));
}

namespace {

// A message window of its own (no web page needed), closed by its button.
void tell_restart(const std::string& sentence) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_CLOSE, "%s", sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Talvira");
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace

// The web part, loaded with the first page. False when it cannot be loaded (said once on
// stderr): the windows then stay empty, and dictation works on without them.
bool PageHost::make_web() {
  if (web_) return true;
  WebPagesHost host;
  host.file = read_page_file;
  host.command = [this](const std::string& text, std::function<void(const std::string&)> reply) {
    on_command(text, std::move(reply));
  };
  host.load_event = [this](GtkWidget* view, const char* event) { on_load_event(view, event); };
  host.automation_view = [this] { return ensure_page("main"); };
  std::string error;
  web_ = load_web_pages(std::move(host), automation_, error);
  bench_mark("web-made");
  if (!web_) {
    static bool told = false;
    if (!told) {
      std::fprintf(stderr, "talvira-desktop: the windows' pages could not be loaded: %s\n", error.c_str());
      // The windows would stay empty: the user is told what to do, once.
      if (error == kWebModuleOfAnotherBuild) tell_restart(error);
    }
    told = true;
  }
  return web_ != nullptr;
}

GtkWidget* PageHost::ensure_page(std::string_view label) {
  if (auto it = views_.find(label); it != views_.end()) return it->second;
  GtkWindow* window = windows_.window(label);
  const WindowSpec* spec = window_spec(label);
  if (!window || !spec || !make_web()) return nullptr;
  early_events_[spec->label];
  bench_mark(spec->label, "page-made");
  GtkWidget* related = views_.empty() ? nullptr : views_.begin()->second;
  GtkWidget* view = web_->make_view(window, std::string(kPageOrigin) + spec->page, spec->background, related);
  views_[spec->label] = view;
  return view;
}

// A state event held back is no loss (the page has read the snapshot as it loaded), but an
// action such as "open-settings", sent as the window was shown, would be.
void PageHost::on_load_event(GtkWidget* view, std::string_view event) {
  for (auto& [label, page] : views_) {
    if (page != view) continue;
    bench_mark(label, event);
    if (event != "load-finished") return;
    auto early = early_events_.find(label);
    if (early == early_events_.end()) return;
    auto events = std::move(early->second);
    early_events_.erase(early);
    for (const auto& [name, script] : events) {
      web_->evaluate(view, script);
      if (kBenchMarks) bench_mark(label + " handed-over", name);
    }
    return;
  }
}

void PageHost::send_event(const std::string& name, const std::string& script) {
  for (auto& [label, view] : views_) {
    if (auto early = early_events_.find(label); early != early_events_.end()) {
      std::erase_if(early->second, [&](const auto& held) { return held.first == name; });
      early->second.emplace_back(name, script);
      continue;
    }
    web_->evaluate(view, script);
  }
}

void PageHost::window_destroyed(std::string_view label) {
  if (auto it = views_.find(label); it != views_.end()) views_.erase(it);
  if (auto it = early_events_.find(label); it != early_events_.end()) early_events_.erase(it);
}

// Both pages, their web process and the context go; the windows stay, and showing one
// makes its page again.
void PageHost::release_pages() {
  for (auto& [label, view] : views_) gtk_widget_destroy(view);
  views_.clear();
  early_events_.clear();
  web_.reset();
  bench_mark("pages-released");
}

void PageHost::arm_rest_timer() {
  if (rest_timer_) g_source_remove(rest_timer_);
  const auto ms = static_cast<guint>(std::clamp<std::int64_t>(rest_delay_.count(), 1, G_MAXUINT));
  rest_timer_ = g_timeout_add(ms, on_rest, this);
}

void PageHost::window_shown() {
  if (rest_timer_) g_source_remove(rest_timer_);
  rest_timer_ = 0;
}

// The rest period starts when the last shown window is hidden.
void PageHost::window_hidden() {
  if (!views_.empty() && !windows_.any_shown()) arm_rest_timer();
}

gboolean PageHost::on_rest(gpointer data) {
  auto* self = static_cast<PageHost*>(data);
  self->rest_timer_ = 0;
  if (self->views_.empty() || self->windows_.any_shown()) return G_SOURCE_REMOVE;
  // A dictation that runs with its overlay hidden, or a result waiting to be copied, will
  // show a page soon: look again one rest period later.
  if (self->app_ && !pages_may_be_released(*self->app_)) {
    self->arm_rest_timer();
    return G_SOURCE_REMOVE;
  }
  self->release_pages();
  return G_SOURCE_REMOVE;
}

}  // namespace talvira
