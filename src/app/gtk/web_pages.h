#pragma once
// The web engine's part of the shell: the web context, the app's page scheme, the command
// channel and the views. Built as a module of its own (talvira-desktop-web.so) and loaded
// when the first page is made, so a process that has shown no page (started for login and
// resting in the tray) never maps WebKit, JavaScriptCore and the libraries they bring, which
// cost more than the rest of the program at rest. Once loaded it stays: a library that
// registered GObject types cannot be unloaded.
//
// Only GTK and standard C++ types cross between the program and the module; everything
// here runs on the main thread.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace talvira {

inline constexpr const char* kPageScheme = "talvira";
inline constexpr const char* kPageOrigin = "talvira://app/";

// What the program gives the web part.
struct WebPagesHost {
  // The embedded file for a path under the app's origin ("/index.html"): its body and type;
  // false when there is none.
  std::function<bool(std::string_view path, std::string& body, std::string& type)> file;
  // A command a page sent (its JSON text, empty when it sent something else). `reply` takes
  // the answer's JSON text and must be called once, on the main thread.
  std::function<void(std::string text, std::function<void(const std::string&)> reply)> command;
  // A view's load events ("load-started", "load-committed", "load-finished", …); a page
  // has its listeners in place from "load-finished" on.
  std::function<void(GtkWidget* view, const char* event)> load_event;
  // WebKitWebDriver asked for the page it is to drive; null when there is none.
  std::function<GtkWidget*()> automation_view;
};

class WebPages {
 public:
  virtual ~WebPages() = default;
  // A view loading `url` with `background` (a CSS colour) until its page paints, added to
  // `window` and shown. It shares `related`'s web process when given.
  virtual GtkWidget* make_view(GtkWindow* window, const std::string& url, const char* background,
                               GtkWidget* related) = 0;
  virtual void evaluate(GtkWidget* view, const std::string& script) = 0;
};

// The module's one entry point. Destroying what it returns (after every view it made has
// been destroyed) ends the web context, and with it the web and network processes.
using MakeWebPagesFn = WebPages* (*)(WebPagesHost host, bool automation);
inline constexpr const char* kMakeWebPagesSymbol = "talvira_make_web_pages";

// Loads the module once (beside the program in the build tree, from
// <prefix>/lib/talvira-desktop/modules installed) and makes the web part; null with `error` set when
// it cannot be loaded.
std::unique_ptr<WebPages> load_web_pages(WebPagesHost host, bool automation, std::string& error);

}  // namespace talvira
