// A desktop's tray host as the tests need it: it owns org.kde.StatusNotifierWatcher on the
// session bus given in DBUS_SESSION_BUS_ADDRESS, accepts every item that registers, prints
// "WATCHER=ready" once the name is its own and "ITEM={}" for each registration, and ends on
// SIGTERM.

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Answers tray registrations over D-Bus from a single GLib main loop. main asks for the bus name,
// and GLib then calls back in order: on_bus exports the object, on_name announces readiness. From
// then on on_call appends to the list that on_get reads back. Losing the name or receiving SIGTERM
// quits the loop, and main releases what it holds.
const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Needs no lock, since on_call and on_get both run on the main loop's thread. Entries stay in
// order of arrival, duplicates included.
std::vector<std::string> g_items;
GMainLoop* g_loop = nullptr;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* item = nullptr;
        g_variant_get(params, "(&s)", &item);
        // An argument starting with a slash is only an object path, so the caller's bus name goes
        // in front: ":1.7" and "/Item" give ":1.7/Item". Anything else is kept as sent.
        std::string full = item[0] == '/' ? std::string(sender) + item : item;
        g_items.push_back(full);
        std::printf("ITEM=%s\n", full.c_str());
        // Piped output is block-buffered, so without the flush a test waiting for this line would
        // not see it.
        std::fflush(stdout);
        g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", full.c_str()), nullptr);
    }
    // Both declared methods get this empty reply; without one the caller would wait until its
    // timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The two other properties have returned above, leaving the item list. The explicit "as" type
    // makes an empty list valid too.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

// Runs before the name is requested, so the object already answers when clients see the name
// appear.
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, nullptr, nullptr,
                                      nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("WATCHER=ready\n");
    std::fflush(stdout);
}

// GLib also calls this when the name cannot be obtained or the bus cannot be reached, so the
// program then ends without printing the ready line.
void on_name_lost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(g_loop); }

// Dispatched by the main loop, not in signal context, so quitting the loop here is allowed.
gboolean on_term(gpointer) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_bus, on_name, on_name_lost, info, nullptr);
    g_main_loop_run(g_loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(g_loop);
    g_dbus_node_info_unref(info);
    return 0;
}
