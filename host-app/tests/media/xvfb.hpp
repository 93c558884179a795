#pragma once
// A private X server for one test: Xvfb on a display it picks itself (-displayfd), a
// 1920x1080 screen of 24 bits (or the depth given) with RandR; DISPLAY points at it while
// it lives. Killed and waited for by pid.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace parlowind::media::test {

class Xvfb {
public:
    // With `own_ipc_namespace` the server cannot see our shared-memory segments, as a server
    // on another machine (started through unshare).
    explicit Xvfb(bool own_ipc_namespace = false, int depth = 24);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    bool running() const { return pid_ > 0; }
    // Ends the server now (for tests of a vanishing display).
    void kill_now();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A connection of the test itself, for drawing known pictures.
class XClient {
public:
    XClient();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    xcb_connection_t* c() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // A mapped top-level window filled with `rgb` (0xRRGGBB).
    xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb, const std::string& title = "",
                        bool override_redirect = false);
    // A child of `parent` filled with `rgb`.
    xcb_window_t child(xcb_window_t parent, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb);
    void set_title(xcb_window_t w, const std::string& utf8);
    void set_cardinal(xcb_window_t w, const char* property, uint32_t value);
    void set_atoms(xcb_window_t w, const char* property, const std::vector<std::string>& atoms);
    void set_windows(xcb_window_t w, const char* property, const std::vector<xcb_window_t>& windows);
    void delete_property(xcb_window_t w, const char* property);
    void set_root_colour(uint32_t rgb);
    void fill(xcb_window_t w, uint32_t rgb);  // new background, repainted
    void destroy(xcb_window_t w);
    void warp_pointer(int16_t x, int16_t y);
    xcb_atom_t atom(const char* name);
    // A RandR monitor over the given area, holding the screen's first output or none.
    void add_monitor(const char* name, int16_t x, int16_t y, uint16_t w, uint16_t h, bool with_output);
    void delete_monitor(const char* name);
    // Waits until the server has handled everything sent so far.
    void sync();

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace parlowind::media::test
