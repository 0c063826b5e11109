// Finds and loads the web part of the shell (talvira-desktop-web.so) on first use.
#include <gmodule.h>

#include <filesystem>

#include "app/gtk/bench_marks.h"
#include "app/gtk/web_pages.h"

namespace talvira {
namespace {

constexpr const char* kModuleName = "talvira-desktop-web.so";

struct Loaded {
  MakeWebPagesFn make = nullptr;
  std::string error;
};

// The module lives beside the program in the build tree and under
// <prefix>/lib/talvira-desktop/modules once installed. Found from the program's own path, never from
// the environment, so nothing outside the installation decides which code is loaded.
Loaded load_module() {
  Loaded out;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    out.error = "the program's own path could not be read";
    return out;
  }
  const std::filesystem::path folder = program.parent_path();
  std::string reasons;
  for (const auto& candidate :
       {folder / kModuleName, folder.parent_path() / "lib" / "talvira-desktop" / "modules" / kModuleName}) {
    if (!std::filesystem::exists(candidate, ec)) continue;
    // Through GModule rather than dlopen: its lock is taken before the loader's, as every
    // other module GLib and GTK load takes them, and the web engine's libraries load
    // modules of their own as they start. Taking the loader's lock first can deadlock
    // against a module loaded on another thread.
    GModule* handle = g_module_open(candidate.c_str(), G_MODULE_BIND_LOCAL);
    if (!handle) {
      reasons = g_module_error();
      continue;
    }
    // Never closed: the web engine registers types and threads that must outlive it.
    g_module_make_resident(handle);
    gpointer entry = nullptr;
    if (g_module_symbol(handle, kMakeWebPagesSymbol, &entry) && entry) {
      out.make = reinterpret_cast<MakeWebPagesFn>(entry);
      return out;
    }
    reasons = candidate.string() + " has no entry point";
  }
  out.error = reasons.empty() ? std::string(kModuleName) + " was not found beside the program" : reasons;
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
