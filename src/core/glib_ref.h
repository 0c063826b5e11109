#pragma once
// One owner for each GLib reference. A holder frees what it holds with the library's own
// function when it goes, so no path forgets an unref and no file defines a deleter of its
// own. Include only from .cpp files that use GLib already.
//
//   auto context = take_gobject(g_app_launch_context_new());   // adopts the new reference
//   auto pixbuf = wrap_gobject(gdk_pixbuf_loader_get_pixbuf(l)); // takes one of its own
//   GErrorRef error;  g_file_get_contents(path, &data, &size, out_arg(error));
#include <glib-object.h>

#include <memory>

namespace talvira {

// Frees with `Free`, which takes the pointer (unique_ptr never calls it with null).
template <auto Free>
struct GFreeWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// Any GLib-style value freed by a function of its own library.
template <typename T, auto Free>
using GOwned = std::unique_ptr<T, GFreeWith<Free>>;

template <typename T>
using GObjectRef = GOwned<T, g_object_unref>;
template <typename T = char>
using GCharsRef = GOwned<T, g_free>;
using GErrorRef = GOwned<GError, g_error_free>;
using GVariantRef = GOwned<GVariant, g_variant_unref>;
using GBytesRef = GOwned<GBytes, g_bytes_unref>;
using GHashTableRef = GOwned<GHashTable, g_hash_table_unref>;

// Adopts a reference the caller was given (a *_new or transfer-full result).
template <typename T>
GObjectRef<T> take_gobject(T* object) {
  return GObjectRef<T>(object);
}

// Takes a reference of its own to an object someone else owns (a transfer-none result).
template <typename T>
GObjectRef<T> wrap_gobject(T* object) {
  if (object) g_object_ref(object);
  return GObjectRef<T>(object);
}

// A GError** out-argument that the holder owns once the call returns:
// `GErrorRef error; call(..., out_arg(error)); if (error) ...`.
class GErrorOut {
 public:
  explicit GErrorOut(GErrorRef& owner) : owner_(owner) {}
  ~GErrorOut() { owner_.reset(error_); }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  operator GError**() && { return &error_; }

 private:
  GErrorRef& owner_;
  GError* error_ = nullptr;
};
inline GErrorOut out_arg(GErrorRef& owner) { return GErrorOut(owner); }

}  // namespace talvira
