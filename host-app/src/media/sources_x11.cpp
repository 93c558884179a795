// Lists what the X11 layer can capture: monitors, then top-level windows.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include "media/capture_x11.hpp"
#include "media/x11_common.hpp"

namespace parlowind::media::x11 {
namespace {

struct Ewmh {
    xcb_ewmh_connection_t e{};
    bool ok = false;
    explicit Ewmh(xcb_connection_t* c) {
        xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &e);
        ok = xcb_ewmh_init_atoms_replies(&e, cookies, nullptr) != 0;
    }
    ~Ewmh() {
        if (ok) xcb_ewmh_connection_wipe(&e);
    }
    Ewmh(const Ewmh&) = delete;
    Ewmh& operator=(const Ewmh&) = delete;
};

std::string latin1_to_utf8(const char* s, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto ch = static_cast<unsigned char>(s[i]);
        if (ch < 0x80) {
            out.push_back(char(ch));
        } else {
            out.push_back(char(0xC0 | (ch >> 6)));
            out.push_back(char(0x80 | (ch & 0x3F)));
        }
    }
    return out;
}

// The title: _NET_WM_NAME when set, else WM_NAME (STRING is Latin-1; other encodings are
// taken as they come).
std::optional<std::string> window_title(Ewmh& ewmh, xcb_window_t w) {
    xcb_connection_t* c = ewmh.e.connection;
    xcb_ewmh_get_utf8_strings_reply_t u{};
    if (xcb_ewmh_get_wm_name_reply(&ewmh.e, xcb_ewmh_get_wm_name(&ewmh.e, w), &u, nullptr)) {
        std::string s(u.strings, u.strings_len);
        xcb_ewmh_get_utf8_strings_reply_wipe(&u);
        // Some clients include the terminating NUL.
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }
    xcb_icccm_get_text_property_reply_t t{};
    if (xcb_icccm_get_wm_name_reply(c, xcb_icccm_get_wm_name(c, w), &t, nullptr)) {
        std::string s = t.encoding == XCB_ATOM_STRING ? latin1_to_utf8(t.name, t.name_len) : std::string(t.name, t.name_len);
        xcb_icccm_get_text_property_reply_wipe(&t);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }
    return std::nullopt;
}

// Window types that are tool-like rather than application windows.
bool is_tool_window(Ewmh& ewmh, xcb_window_t w) {
    xcb_ewmh_get_atoms_reply_t types{};
    if (!xcb_ewmh_get_wm_window_type_reply(&ewmh.e, xcb_ewmh_get_wm_window_type(&ewmh.e, w), &types, nullptr))
        return false;
    const std::array<xcb_atom_t, 12> tool = {
        ewmh.e._NET_WM_WINDOW_TYPE_DESKTOP,       ewmh.e._NET_WM_WINDOW_TYPE_DOCK,
        ewmh.e._NET_WM_WINDOW_TYPE_TOOLBAR,       ewmh.e._NET_WM_WINDOW_TYPE_MENU,
        ewmh.e._NET_WM_WINDOW_TYPE_UTILITY,       ewmh.e._NET_WM_WINDOW_TYPE_SPLASH,
        ewmh.e._NET_WM_WINDOW_TYPE_DROPDOWN_MENU, ewmh.e._NET_WM_WINDOW_TYPE_POPUP_MENU,
        ewmh.e._NET_WM_WINDOW_TYPE_TOOLTIP,       ewmh.e._NET_WM_WINDOW_TYPE_NOTIFICATION,
        ewmh.e._NET_WM_WINDOW_TYPE_COMBO,         ewmh.e._NET_WM_WINDOW_TYPE_DND,
    };
    bool found = false;
    for (uint32_t i = 0; i < types.atoms_len && !found; ++i)
        found = std::find(tool.begin(), tool.end(), types.atoms[i]) != tool.end();
    xcb_ewmh_get_atoms_reply_wipe(&types);
    return found;
}

// Managed windows top of the stack first: the stacking list runs bottom to top; a window
// manager without one gives its client list in the order it has.
std::vector<xcb_window_t> candidate_windows(Ewmh& ewmh, xcb_screen_t* screen, bool& from_client_list) {
    xcb_connection_t* c = ewmh.e.connection;
    std::vector<xcb_window_t> out;
    xcb_ewmh_get_windows_reply_t list{};
    if (xcb_ewmh_get_client_list_stacking_reply(&ewmh.e, xcb_ewmh_get_client_list_stacking(&ewmh.e, 0), &list,
                                                nullptr)) {
        out.assign(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
        std::reverse(out.begin(), out.end());
        from_client_list = true;
        return out;
    }
    if (xcb_ewmh_get_client_list_reply(&ewmh.e, xcb_ewmh_get_client_list(&ewmh.e, 0), &list, nullptr)) {
        out.assign(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
        from_client_list = true;
        return out;
    }
    // No window manager: the root's children, top of the stack first.
    from_client_list = false;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    out.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<Target> list_targets() {
    auto conn = connect_display();
    if (!conn) return {};
    xcb_connection_t* c = conn->get();
    xcb_screen_t* screen = conn->screen;

    std::vector<Target> out = query_monitors(c, screen);

    Ewmh ewmh(c);
    if (!ewmh.ok) return out;
    bool from_client_list = false;
    const std::vector<xcb_window_t> windows = candidate_windows(ewmh, screen, from_client_list);
    const uint32_t own_pid = uint32_t(getpid());

    // Ask for every window's attributes and geometry at once, then read the answers.
    std::vector<xcb_get_window_attributes_cookie_t> attr_cookies;
    std::vector<xcb_get_geometry_cookie_t> geo_cookies;
    for (xcb_window_t w : windows) {
        attr_cookies.push_back(xcb_get_window_attributes(c, w));
        geo_cookies.push_back(xcb_get_geometry(c, w));
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const xcb_window_t w = windows[i];
        Reply<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(c, attr_cookies[i], nullptr));
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, geo_cookies[i], nullptr));
        if (!attr || !geo) continue;  // gone meanwhile
        // A window the window manager still manages stays listed while it is unmapped
        // (minimised, on another desktop): its capture waits for it to be shown.
        if (!from_client_list && attr->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (attr->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        // Pop-ups and menus bypass the window manager; they are not application windows.
        if (!from_client_list && attr->override_redirect) continue;
        if (geo->width == 0 || geo->height == 0) continue;
        uint32_t pid = 0;
        if (xcb_ewmh_get_wm_pid_reply(&ewmh.e, xcb_ewmh_get_wm_pid(&ewmh.e, w), &pid, nullptr) && pid == own_pid)
            continue;
        if (is_tool_window(ewmh, w)) continue;
        auto title = window_title(ewmh, w);
        if (!title) continue;
        Target t;
        t.is_window = true;
        t.id = w;
        t.title = std::move(*title);
        t.width = geo->width;
        t.height = geo->height;
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace parlowind::media::x11
