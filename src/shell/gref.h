// Owning pointers for the GLib, GIO, GTK, libsoup and WebKit objects the shell holds.
//
// `GRef<T>` releases its object with the function of its kind: g_object_unref for every
// GObject (the default), g_error_free for a GError, g_free for a string, gdk_event_free for a
// GdkEvent, and the kind's own unref for the boxed types below. `retain(p)` takes a new reference
// to a borrowed object. A kind used with neither must be given its specialisation here, never freed
// by hand.
#pragma once

#include <memory>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace launcher_shell {

template <class T>
struct GKind {  // any GObject
  static void release(T* p) { g_object_unref(p); }
  static T* retain(T* p) { return static_cast<T*>(g_object_ref(p)); }
};
template <>
struct GKind<GError> {
  static void release(GError* p) { g_error_free(p); }
};
template <>
struct GKind<gchar> {
  static void release(gchar* p) { g_free(p); }
};
template <>
struct GKind<GBytes> {
  static void release(GBytes* p) { g_bytes_unref(p); }
};
template <>
struct GKind<GdkEvent> {
  static void release(GdkEvent* p) { gdk_event_free(p); }
};
template <>
struct GKind<GVariant> {
  static void release(GVariant* p) { g_variant_unref(p); }
};
template <>
struct GKind<SoupMessageHeaders> {
  static void release(SoupMessageHeaders* p) { soup_message_headers_unref(p); }
};
template <>
struct GKind<WebKitUserScript> {
  static void release(WebKitUserScript* p) { webkit_user_script_unref(p); }
};
template <>
struct GKind<WebKitApplicationInfo> {
  static void release(WebKitApplicationInfo* p) { webkit_application_info_unref(p); }
};
template <>
struct GKind<WebKitScriptMessageReply> {
  static void release(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
  static WebKitScriptMessageReply* retain(WebKitScriptMessageReply* p) {
    return webkit_script_message_reply_ref(p);
  }
};

template <class T>
struct GRelease {
  void operator()(T* p) const { GKind<T>::release(p); }
};

template <class T>
using GRef = std::unique_ptr<T, GRelease<T>>;

// A new reference to `p` (not null), owned by the result.
template <class T>
GRef<T> retain(T* p) {
  return GRef<T>(GKind<T>::retain(p));
}

}  // namespace launcher_shell
