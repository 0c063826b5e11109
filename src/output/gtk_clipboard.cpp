#include "output/gtk_clipboard.h"

#include <gtk/gtk.h>

namespace talvira {
namespace {

GtkClipboard* clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

void offer_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

// GTK calls this when another owner takes the selection or the text is replaced.
void forget_text(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

bool gtk_clipboard_open() { return clipboard() != nullptr; }

bool gtk_clipboard_set_text(const std::string& text) {
  GtkClipboard* board = clipboard();
  if (!board) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* offered = new std::string(text);
  const bool owned =
      gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count), offer_text, forget_text, offered);
  gtk_target_table_free(targets, count);
  // When taking the selection fails GTK drops the callbacks without calling them.
  if (!owned) delete offered;
  return owned;
}

}  // namespace talvira
