#include "app/gtk/tray.h"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "app/gtk/app_icon.h"
#include "spine/identity.h"

namespace talvira {
namespace {

constexpr int kIndicatorCategoryApplicationStatus = 0;
constexpr int kIndicatorStatusActive = 1;
constexpr const char* kTrayIconName = "talvira-desktop";
// A stock icon for the rare desktop where our own cannot be written out.
constexpr const char* kFallbackTrayIconName = "audio-input-microphone";

// The tray library takes icons by name from a folder, so the embedded icon is written to
// <runtime dir>/com.talvira.desktop/icons/talvira-desktop.png at start. Returns that folder.
std::optional<std::string> write_tray_icon() {
  const GCharsRef<> folder(g_build_filename(g_get_user_runtime_dir(), identity::kIdentifier, "icons", nullptr));
  const std::string path = std::string(folder.get()) + "/" + kTrayIconName + ".png";
  const std::string_view png = app_icon_file();
  if (g_mkdir_with_parents(folder.get(), 0700) != 0 ||
      !g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr))
    return std::nullopt;
  return std::string(folder.get());
}

}  // namespace

// The loaded library and the functions the tray uses. A candidate that lacks one is closed
// again; once an indicator was made the library has registered its types, and a library
// with registered types cannot be unloaded, so from then on it stays for the process.
class Tray::Library {
 public:
  using NewFn = void* (*)(const char*, const char*, int);
  using SetIntFn = void (*)(void*, int);
  using SetMenuFn = void (*)(void*, GtkMenu*);
  using SetStringFn = void (*)(void*, const char*);

  bool load() {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      Handle handle(dlopen(name, RTLD_NOW | RTLD_LOCAL));
      if (!handle) continue;
      create = reinterpret_cast<NewFn>(dlsym(handle.get(), "app_indicator_new"));
      set_status = reinterpret_cast<SetIntFn>(dlsym(handle.get(), "app_indicator_set_status"));
      set_menu = reinterpret_cast<SetMenuFn>(dlsym(handle.get(), "app_indicator_set_menu"));
      set_title = reinterpret_cast<SetStringFn>(dlsym(handle.get(), "app_indicator_set_title"));
      set_icon_theme_path = reinterpret_cast<SetStringFn>(dlsym(handle.get(), "app_indicator_set_icon_theme_path"));
      if (create && set_status && set_menu && set_title && set_icon_theme_path) {
        handle_ = std::move(handle);
        return true;
      }
    }
    return false;
  }

  // Called once an indicator exists: the library's types outlive this object.
  void keep_loaded() { static_cast<void>(handle_.release()); }

  NewFn create = nullptr;
  SetIntFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetStringFn set_title = nullptr;
  SetStringFn set_icon_theme_path = nullptr;

 private:
  struct Close {
    void operator()(void* handle) const noexcept { dlclose(handle); }
  };
  using Handle = std::unique_ptr<void, Close>;
  Handle handle_;
};

Tray::Tray() = default;

Tray::~Tray() {
  // The menu may outlive the tray for a moment (the indicator's own references): its items
  // must no longer reach this object.
  for (GtkWidget* item : items_) g_signal_handlers_disconnect_by_data(item, this);
}

void Tray::on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  if (self->showing_checks_) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "talvira-id"));
  // GTK has already turned the chosen option's check over; the checks show what the
  // caller set, so they go back until it answers.
  if (GTK_IS_CHECK_MENU_ITEM(item)) self->show_checks();
  if (self->on_menu_ && id) self->on_menu_(id);
}

namespace {

GtkWidget* menu_item(const TrayEntry& entry, bool option) {
  GtkWidget* item = option ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                           : gtk_menu_item_new_with_label(entry.label.c_str());
  // Drawn as a radio item, which the desktop's tray shows as one; unlike GTK's radio
  // items it may also show none checked (a language the list lacks).
  if (option) gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
  g_object_set_data_full(G_OBJECT(item), "talvira-id", g_strdup(entry.id.c_str()), g_free);
  return item;
}

}  // namespace

Status Tray::build(const std::vector<TrayEntry>& menu_entries, std::function<void(std::string_view item)> on_menu) {
  if (indicator_) return fail("The tray icon was already created.");
  if (!library_) {
    auto library = std::make_unique<Library>();
    if (!library->load()) return fail("The tray icon library could not be loaded.");
    library_ = std::move(library);
  }
  on_menu_ = std::move(on_menu);

  // Installed, the program's icon is in the desktop's theme under the application id and
  // the tray names it; run from the build tree, it uses the embedded copy written out.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const bool by_name = theme && gtk_icon_theme_has_icon(theme, identity::kIdentifier);
  auto icon_folder = by_name ? std::nullopt : write_tray_icon();
  const char* icon_name = by_name ? identity::kIdentifier : icon_folder ? kTrayIconName : kFallbackTrayIconName;
  indicator_.reset(static_cast<GObject*>(library_->create("main", icon_name, kIndicatorCategoryApplicationStatus)));
  if (!indicator_) return fail("The tray icon could not be created.");
  library_->keep_loaded();
  if (icon_folder) library_->set_icon_theme_path(indicator_.get(), icon_folder->c_str());

  auto connect = [this](GtkWidget* item) {
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), this);
    items_.push_back(item);
  };
  GtkWidget* menu = gtk_menu_new();
  for (const TrayEntry& entry : menu_entries) {
    GtkWidget* item = menu_item(entry, false);
    if (entry.options.empty()) {
      connect(item);
    } else {
      GtkWidget* submenu = gtk_menu_new();
      Choice& choice = choices_[entry.id];
      for (const TrayEntry& option : entry.options) {
        GtkWidget* option_item = menu_item(option, true);
        connect(option_item);
        choice.options.push_back(option_item);
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), option_item);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  library_->set_menu(indicator_.get(), GTK_MENU(menu));
  // The tray library has no tooltip of its own; its title is what the desktop shows on
  // hover (the StatusNotifierItem "Title"), so the tooltip lives there.
  library_->set_title(indicator_.get(), identity::kProductName);
  library_->set_status(indicator_.get(), kIndicatorStatusActive);
  return {};
}

bool Tray::set_checked(std::string_view submenu, std::string_view option) {
  if (!indicator_) return false;
  auto it = choices_.find(submenu);
  if (it == choices_.end()) return false;
  it->second.checked = std::string(option);
  show_checks();
  return true;
}

void Tray::show_checks() {
  showing_checks_ = true;
  for (const auto& [submenu, choice] : choices_) {
    for (GtkWidget* option : choice.options) {
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(option), "talvira-id"));
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(option), id && choice.checked == id);
    }
  }
  showing_checks_ = false;
}

bool Tray::set_tooltip(std::string_view tooltip) {
  if (!indicator_) return false;
  library_->set_title(indicator_.get(), std::string(tooltip).c_str());
  return true;
}

}  // namespace talvira
