/*
 * Opens the X connection, and answers the common questions asked over it: error wording, atoms and
 * the monitor layout. Monitors come from RandR when the server is new enough, clipped to the
 * current screen; otherwise the whole root window stands in as one monitor. Replies are held in
 * owning pointers, so early exits free them.
 */
#include "media/x11_common.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <xcb/randr.h>

namespace parlowind::media::x11 {

Result<Connection> connect_display() {
    int screen_num = 0;
    Connection c;
    c.conn.reset(xcb_connect(nullptr, &screen_num));
    // xcb_connect returns an object even on failure, so the error must be asked for; returning
    // here still disconnects it through the owner.
    if (int err = xcb_connection_has_error(c.get()); err != 0)
        return make_error(fmt::format("нет соединения с X-сервером (код {})", err));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // XCB has no lookup by index, so the iterator is walked to the screen chosen by DISPLAY.
    for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return make_error("нет экрана X-сервера");
    c.screen = it.data;
    return c;
}

std::string error_text(const xcb_generic_error_t* error) {
    if (error == nullptr) return "ошибка X11";
    return fmt::format("ошибка X11 {} (запрос {}.{})", unsigned(error->error_code), unsigned(error->major_code),
                       unsigned(error->minor_code));
}

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name, bool only_if_exists) {
    auto cookie = xcb_intern_atom(c, only_if_exists ? 1 : 0, uint16_t(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
    // NONE stands both for a failed request and, with only_if_exists, for an atom nobody has
    // created.
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<Target> query_monitors(xcb_connection_t* c, xcb_screen_t* screen) {
    std::vector<Target> out;
    // The screen's size now (the connection's setup keeps the size it had at the start).
    int64_t screen_w = screen->width_in_pixels, screen_h = screen->height_in_pixels;
    if (Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr));
        root) {
        screen_w = root->width;
        screen_h = root->height;
    }
    // This reply belongs to XCB's cache and must not be freed, hence the plain pointer.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext != nullptr && ext->present) {
        Reply<xcb_randr_query_version_reply_t> ver(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // The monitor requests first appeared in RandR 1.5; a 1.4 server goes to the fallback
        // below.
        if (ver && (ver->major_version > 1 || ver->minor_version >= 5)) {
            Reply<xcb_randr_get_monitors_reply_t> mons(
                xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
            if (mons) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem > 0;
                     xcb_randr_monitor_info_next(&it)) {
                    const xcb_randr_monitor_info_t* m = it.data;
                    // A user-defined monitor may reach past the screen, where nothing can
                    // be read: it shows only its part on the screen, and nothing when
                    // that part is empty.
                    const int64_t x0 = std::max<int64_t>(m->x, 0), y0 = std::max<int64_t>(m->y, 0);
                    // Widened to 64 bits before adding. A monitor at x = -100, 1920 wide, on a
                    // 1920 screen runs from 0 to 1820, so its target is 1820 wide.
                    const int64_t x1 = std::min<int64_t>(int64_t(m->x) + m->width, screen_w);
                    const int64_t y1 = std::min<int64_t>(int64_t(m->y) + m->height, screen_h);
                    if (x1 <= x0 || y1 <= y0) continue;
                    Target t;
                    t.is_window = false;
                    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
                    // A monitor without outputs is identified by its name atom instead.
                    t.id = xcb_randr_monitor_info_outputs_length(m) > 0 ? outputs[0] : m->name;
                    t.x = int32_t(x0);
                    t.y = int32_t(y0);
                    t.width = uint32_t(x1 - x0);
                    t.height = uint32_t(y1 - y0);
                    out.push_back(std::move(t));
                }
            }
        }
    }
    // Also reached when every monitor was clipped away, so the caller always gets at least one
    // target.
    if (out.empty()) {
        Target t;
        t.id = screen->root;
        t.width = uint32_t(screen_w);
        t.height = uint32_t(screen_h);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace parlowind::media::x11
