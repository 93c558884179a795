#pragma once
// Small pieces shared by the X11 capture layer's files (never included outside them).

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "common/result.hpp"
#include "media/capture_x11.hpp"

namespace parlowind::media::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// One connection of ours to the display named by DISPLAY.
struct Connection {
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn;
    xcb_screen_t* screen = nullptr;
    xcb_connection_t* get() const { return conn.get(); }
};

Result<Connection> connect_display();

// "ошибка X11 ..." with the error's code and request.
std::string error_text(const xcb_generic_error_t* error);

// The monitors of the screen, in RandR's order (see Target for their ids).
std::vector<Target> query_monitors(xcb_connection_t* c, xcb_screen_t* screen);

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name, bool only_if_exists = false);

}  // namespace parlowind::media::x11
