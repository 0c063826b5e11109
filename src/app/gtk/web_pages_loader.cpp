// Finds and loads the web part of the shell (talvira-desktop-web.so) on first use.
#include <gmodule.h>

#include <filesystem>

#include "app/gtk/bench_marks.h"
#include "app/gtk/web_pages.h"
#include "app/web_module.h"

namespace talvira {

// The build id of the module built with this program (generated at build time).
extern const char kWebModuleBuildId[];
namespace {

struct Loaded {
  MakeWebPagesFn make = nullptr;
  std::string error;
};

// Found from the program's own path, never from the environment, so nothing outside the
// installation decides which code is loaded; and only the module of the program's own build
// (find_web_module), checked before it is loaded.
Loaded load_module() {
  Loaded out;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    out.error = "the program's own path could not be read";
    return out;
  }
  auto module = find_web_module(program.parent_path(), kWebModuleBuildId);
  if (!module) {
    out.error = module.error();
    return out;
  }
  // Through GModule rather than dlopen: its lock is taken before the loader's, as every
  // other module GLib and GTK load takes them, and the web engine's libraries load
  // modules of their own as they start. Taking the loader's lock first can deadlock
  // against a module loaded on another thread.
  GModule* handle = g_module_open(module->c_str(), G_MODULE_BIND_LOCAL);
  if (!handle) {
    out.error = g_module_error();
    return out;
  }
  // Never closed: the web engine registers types and threads that must outlive it.
  g_module_make_resident(handle);
  gpointer entry = nullptr;
  if (g_module_symbol(handle, kMakeWebPagesSymbol, &entry) && entry) {
    out.make = reinterpret_cast<MakeWebPagesFn>(entry);
    return out;
  }
  out.error = module->string() + " has no entry point";
  return out;
}

}  // namespace

std::unique_ptr<WebPages> load_web_pages(WebPagesHost host, bool automation, std::string& error) {
  static const Loaded loaded = load_module();
  bench_mark("web-loaded");
  if (!loaded.make) {
    error = loaded.error;
    return nullptr;
  }
  return std::unique_ptr<WebPages>(loaded.make(std::move(host), automation));
}

}  // namespace talvira
