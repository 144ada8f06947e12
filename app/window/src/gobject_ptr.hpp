#pragma once

// The one place where GLib, GObject and WebKit handles get their owners. adopt() takes over a
// reference the caller received (transfer full); retain() adds one (transfer none).

#include <glib-object.h>

#include <memory>

namespace vornix::window {

template <class T> struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

template <class T> [[nodiscard]] GObjectPtr<T> adopt(T* p) { return GObjectPtr<T>(p); }
template <class T> [[nodiscard]] GObjectPtr<T> retain(T* p) {
  if (p) g_object_ref(p);
  return GObjectPtr<T>(p);
}

// Reference-counted handles that are not GObjects.
template <class T, void (*Unref)(T*)> struct BoxedUnref {
  void operator()(T* p) const {
    if (p) Unref(p);
  }
};
template <class T, void (*Unref)(T*)> using BoxedPtr = std::unique_ptr<T, BoxedUnref<T, Unref>>;

using GBytesPtr = BoxedPtr<GBytes, g_bytes_unref>;
using GErrorPtr = BoxedPtr<GError, g_error_free>;

} // namespace vornix::window
