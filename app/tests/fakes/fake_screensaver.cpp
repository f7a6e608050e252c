// A stand-in for the desktop's idle inhibit service for the tests: it takes the name
// org.freedesktop.ScreenSaver on the session bus named by DBUS_SESSION_BUS_ADDRESS, answers
// Inhibit with a fresh cookie and UnInhibit with nothing, and writes one line per call to standard
// output:
//   ready
//   Inhibit <cookie> <application>|<reason>
//   UnInhibit <cookie>
// It ends on SIGTERM or SIGINT, or with exit code 1 when the name cannot be taken.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdarg>
#include <cstdio>

namespace {

// The signatures here must agree with the format strings in on_call: Inhibit takes two strings and
// returns a uint32, UnInhibit takes a uint32 and returns nothing.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application_name" direction="in"/>
      <arg type="s" name="reason_for_inhibit" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
)XML";

// Lives on the stack of main and is handed to the callbacks as user data, which works because they
// run from the loop that main itself is running.
struct Service {
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Read, then incremented: the first Inhibit gets 4100 and the next 4101.
  guint32 next_cookie = 4100;
  // Stays 0 when a signal ends the loop; the failure callbacks set it to 1 before quitting.
  int exit_code = 0;
};

void line(const char* format, ...) G_GNUC_PRINTF(1, 2);
void line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  // Standard output is fully buffered on a pipe, so without the flush a waiting reader would not
  // see the line yet.
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (g_strcmp0(method, "Inhibit") == 0) {
    const gchar* application = nullptr;
    const gchar* reason = nullptr;
    // The & in the format borrows the strings from params instead of copying them. They must not
    // be freed, and they are used before the reply, which gives up the invocation.
    g_variant_get(params, "(&s&s)", &application, &reason);
    const guint32 cookie = service->next_cookie++;
    line("Inhibit %u %s|%s", cookie, application, reason);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
  } else if (g_strcmp0(method, "UnInhibit") == 0) {
    guint32 cookie = 0;
    g_variant_get(params, "(u)", &cookie);
    // The cookie is printed as received and not compared with those handed out, so the output
    // shows exactly what the caller sent.
    line("UnInhibit %u", cookie);
    // A null value sends an empty reply, matching the absence of an out argument.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

// Runs once the bus is connected but before the name is requested, so the object is already in
// place when clients can find the name.
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* service = static_cast<Service*>(data);
  GError* error = nullptr;
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver",
                                         service->node->interfaces[0], &kVtable, service, nullptr,
                                         &error)) {
    line("register failed: %s", error ? error->message : "?");
    g_clear_error(&error);
    service->exit_code = 1;
    g_main_loop_quit(service->loop);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) { line("ready"); }

// Called when another process holds the name, when the name is taken away later, or when no bus
// connection can be made.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  auto* service = static_cast<Service*>(data);
  line("name lost: %s", name);
  service->exit_code = 1;
  g_main_loop_quit(service->loop);
}

// Runs as an ordinary main loop source, not inside the signal handler, so calling GLib here is
// allowed.
gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<Service*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  Service service;
  GError* error = nullptr;
  service.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!service.node) {
    line("bad introspection: %s", error ? error->message : "?");
    return 1;
  }
  service.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, &service);
  g_unix_signal_add(SIGINT, on_signal, &service);
  // Returns at once; the callbacks arrive only while the loop below is running.
  const guint owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
                     on_bus, on_name, on_name_lost, &service, nullptr);
  g_main_loop_run(service.loop);
  // The name is given up before the loop and node that the callbacks reach through service are
  // released.
  g_bus_unown_name(owner);
  g_main_loop_unref(service.loop);
  g_dbus_node_info_unref(service.node);
  return service.exit_code;
}
