// Window and process helpers: the hidden studio renderer's window made practically invisible
// while it keeps drawing, the search for the web view in a widget tree, and an idle inhibitor
// on the desktop session while frames are rendered.
//
// On this system the native window handle is a GtkWindow*. WebKitGTK throttles a page only when
// its view is unmapped or hidden, and offers no switch for it, so the stealth window stays mapped
// (see the shell's make_stealth). The inhibitor is the session's org.freedesktop.ScreenSaver
// service; where none answers, that is logged once and rendering goes on without it. There is
// no extension settings page to open.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <mutex>

#include "BrindleCastKit.h"
#include "log/log.h"
#include "shell/stealth.h"

namespace {

constexpr const char* kReason = "Rendering virtual camera frames";
constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

// The one inhibitor this kit holds, or none.
struct Activity {
  std::mutex mu;
  bool held = false;
  guint32 cookie = 0;
  bool reported = false;  // the missing service was logged once
};
Activity& activity() {
  static Activity a;
  return a;
}

// A call on the session bus; null when there is no bus or the service does not answer.
GVariant* call_screensaver(const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, kService, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

gboolean stealth_later(gpointer data) {
  GtkWidget* window = GTK_WIDGET(data);
  (void)vc_find_webview(window);  // nothing to switch off on the view itself (see above)
  brindlecast_platform::shell::make_stealth(window);
  g_object_unref(window);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" {

bool vc_open_extension_settings(void) { return false; }

void vc_activity(int32_t on) {
  Activity& a = activity();
  std::lock_guard lock(a.mu);
  if (on && !a.held) {
    GVariant* reply = call_screensaver("Inhibit", g_variant_new("(ss)", "BrindleCast", kReason));
    if (!reply) {
      if (!a.reported)
        BC_WARN("BrindleCastKit", "no idle inhibitor on the session; rendering goes on without it");
      a.reported = true;
      return;
    }
    g_variant_get(reply, "(u)", &a.cookie);
    g_variant_unref(reply);
    a.held = true;
  } else if (!on && a.held) {
    if (GVariant* reply = call_screensaver("UnInhibit", g_variant_new("(u)", a.cookie)))
      g_variant_unref(reply);
    a.held = false;
    a.cookie = 0;
  }
}

void vc_stealth_window(void* window) {
  if (!window || !GTK_IS_WINDOW(window)) return;
  g_main_context_invoke(nullptr, stealth_later, g_object_ref(window));
}

void* vc_find_webview(void* view) {
  if (!view || !GTK_IS_WIDGET(view)) return nullptr;
  GtkWidget* widget = GTK_WIDGET(view);
  if (std::strncmp(G_OBJECT_TYPE_NAME(widget), "WebKitWebView", 13) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  void* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = vc_find_webview(c->data);
  g_list_free(children);
  return found;
}

}  // extern "C"
