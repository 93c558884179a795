// The tray on this system: an Ayatana application indicator, driven by a GTK main loop on a
// thread of its own (GTK wants every call on one thread; the window has the main thread).

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/display_loss.hpp"
#include "app/tray.hpp"
#include "common/thread_name.hpp"

namespace parlowind::app {

struct TrayIcon::Impl {
    std::thread thread;
    std::filesystem::path icon_dir;
    GMainContext* context = nullptr;  // the GTK thread's default context
};

namespace {

struct ThreadResult {
    std::optional<TrayError> error;
    GMainContext* context = nullptr;
};

void on_item_activate(GtkMenuItem*, gpointer data) { push_tray_menu_event(static_cast<const char*>(data)); }

// When the tray host goes away the library makes an old-style status icon in its place, and
// that path crashes (it reads past the icon theme's search path). Without it the indicator
// stays on the bus, its menu usable, and shows again once a tray host returns.
GtkStatusIcon* no_status_icon(AppIndicator*) { return nullptr; }
void drop_no_status_icon(AppIndicator*, GtkStatusIcon*) {}

void indicator_class_init(gpointer klass, gpointer) {
    auto* c = static_cast<AppIndicatorClass*>(klass);
    c->fallback = no_status_icon;
    c->unfallback = drop_no_status_icon;
}

GType indicator_type() {
    static const GType type =
        g_type_register_static_simple(APP_INDICATOR_TYPE, "ParlowindTrayIndicator", sizeof(AppIndicatorClass),
                                      indicator_class_init, sizeof(AppIndicator), nullptr, GTypeFlags(0));
    return type;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// How long a tray host may take to answer the icon's registration.
constexpr guint kRegistrationWaitMs = 10000;

bool has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer state) {
    *static_cast<int*>(state) = connected ? 1 : -1;
}

gboolean on_wait_over(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void tray_thread(std::string id, std::string tooltip, std::filesystem::path icon_dir, std::vector<TrayMenuItem> menu,
                 std::promise<ThreadResult> started) {
    set_current_thread_name("parlowind-tray");
    // The window's thread owns the process locale; GTK must not switch it to the user's,
    // which would change how numbers are read and written elsewhere.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value({TrayError{TrayStage::Icon, "GTK cannot open the display"}, nullptr});
        return;
    }
    // GTK ends the process when its display connection is lost; the program stops the orderly way instead.
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display))
        close_window_on_display_loss(gdk_x11_display_get_xdisplay(display));
    // The indicator lives on the session bus; without one it has nowhere to show (and the
    // library's fallback path crashes), so there is no tray then.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (bus == nullptr) {
        std::string message = bus_error != nullptr ? bus_error->message : "unknown error";
        if (bus_error != nullptr) g_error_free(bus_error);
        started.set_value({TrayError{TrayStage::Icon, "no session bus: " + message}, nullptr});
        return;
    }
    // The icon shows only where a tray host watches for items. Without one (a desktop with no
    // tray) there is no tray at all: hiding the window into it would lose the window.
    // The session bus is a shared connection: held for the tray's whole life, so that the
    // indicator, which asks for it again, gets this open connection and not one being torn down
    // by our last unref (under load that left the indicator with no connection at all).
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus_ref(bus, &g_object_unref);
    bool watched = has_owner(bus, kWatcher);
    if (!watched) {
        started.set_value({TrayError{TrayStage::Icon, fmt::format("no tray host on the session bus ({} is not there)",
                                                                  kWatcher)},
                           nullptr});
        return;
    }
    GtkWidget* gtk_menu = gtk_menu_new();
    if (gtk_menu == nullptr) {
        started.set_value({TrayError{TrayStage::Menu, "GTK cannot create a menu"}, nullptr});
        return;
    }
    // The ids live as long as the menu: owned by the items, freed with them.
    for (const auto& item : menu) {
        GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
        gchar* item_id = g_strdup(item.id.c_str());
        g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), item_id,
                              [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
        gtk_widget_show(w);
    }
    // What app_indicator_new_with_path makes, as the type without the status-icon stand-in.
    auto* indicator = static_cast<AppIndicator*>(g_object_new(indicator_type(), "id", id.c_str(), "category",
                                                              "ApplicationStatus", "icon-name", id.c_str(),
                                                              "icon-theme-path", icon_dir.c_str(), nullptr));
    if (indicator == nullptr) {
        gtk_widget_destroy(gtk_menu);
        started.set_value({TrayError{TrayStage::Icon, "the indicator cannot be created"}, nullptr});
        return;
    }
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(gtk_menu));
    // The icon exists once the tray host has taken it.
    int registered = 0;  // 1 taken, -1 refused or gone
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), &registered);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    bool timed_out = false;
    guint timer = g_timeout_add(kRegistrationWaitMs, on_wait_over, &timed_out);
    while (registered == 0 && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timer);
    g_signal_handlers_disconnect_by_func(indicator, reinterpret_cast<gpointer>(on_connection_changed), &registered);
    if (registered != 1) {
        g_object_unref(indicator);
        started.set_value({TrayError{TrayStage::Icon, "the tray host did not take the icon"}, nullptr});
        return;
    }
    started.set_value({std::nullopt, g_main_context_default()});
    gtk_main();
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    // Let the indicator's last D-Bus messages go out.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The icon as a PNG in a private folder, where the indicator looks it up by name.
std::optional<std::string> write_icon(const std::filesystem::path& dir, const std::string& name,
                                      const std::vector<uint8_t>& rgba, int width, int height) {
    if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return "the image has the wrong size";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                                 nullptr, nullptr);
    if (pixbuf == nullptr) return "the image cannot be converted";
    GError* error = nullptr;
    std::string file = (dir / (name + ".png")).string();
    gboolean ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return message;
    }
    return std::nullopt;
}

}  // namespace

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIcon::~TrayIcon() {
    if (impl_->context != nullptr) g_main_context_invoke(impl_->context, quit_loop, nullptr);
    if (impl_->thread.joinable()) impl_->thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(impl_->icon_dir, ignored);
}

std::variant<std::unique_ptr<TrayIcon>, TrayError> create_tray_icon(const std::string& id, const std::string& tooltip,
                                                                     const std::vector<uint8_t>& rgba, int width,
                                                                     int height, const std::vector<TrayMenuItem>& menu) {
    std::string base = std::filesystem::temp_directory_path().string() + "/parlowind-tray-XXXXXX";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        base = std::string(runtime) + "/parlowind-tray-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr)
        return TrayError{TrayStage::Image, fmt::format("cannot create a folder for the icon: {}", std::strerror(errno))};
    std::filesystem::path dir = base;
    if (auto err = write_icon(dir, id, rgba, width, height)) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return TrayError{TrayStage::Image, *err};
    }
    auto impl = std::make_unique<TrayIcon::Impl>();
    impl->icon_dir = dir;
    std::promise<ThreadResult> started;
    auto result = started.get_future();
    impl->thread = std::thread(tray_thread, id, tooltip, dir, menu, std::move(started));
    ThreadResult r = result.get();
    if (r.error) {
        impl->thread.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return *r.error;
    }
    impl->context = r.context;
    return std::make_unique<TrayIcon>(std::move(impl));
}

}  // namespace parlowind::app
