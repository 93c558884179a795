/*
 * Starts a throwaway X server as a child process and talks to it over xcb, so that a test can put
 * known windows, properties and monitors on a screen. The server object must come first: it learns
 * the display number through a pipe and exports DISPLAY, which the client's connection then reads.
 * The client's drawing, property, pointer and monitor calls end in a round trip, so when one
 * returns the server has already handled the request and another connection can see the result.
 */
#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

extern char** environ;

namespace parlowind::media::test {

Xvfb::Xvfb(bool own_ipc_namespace, int depth) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the server; only the copy made on fd 3 survives
    // the exec, since dup2 does not carry the flag over.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The display number comes back on fd 3 of the server.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x" + std::to_string(depth), "+extension",
                                     "RANDR", "-nolisten", "tcp", "-noreset"};
    if (own_ipc_namespace) {
        // unshare execs the server, so the pid stays the server's.
        std::vector<std::string> pre = {"unshare", "--ipc"};
        // A user other than root needs a user namespace before it may create an IPC one. The
        // option goes in at index 1, giving "unshare --map-root-user --ipc Xvfb ...".
        if (geteuid() != 0) pre.insert(pre.begin() + 1, "--map-root-user");
        args.insert(args.begin(), pre.begin(), pre.end());
    }
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so `args` must not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the read loop: while it stays open, a server that
    // dies early would not show up as end of file, and the loop would wait for its timeout.
    close(fds[1]);
    // posix_spawnp returns the error number itself. With the unshare prefix a missing Xvfb does
    // not show here, as unshare itself starts; it shows below as an empty number.
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("Xvfb did not start");
    }
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // The 20 seconds count anew for each byte. A timeout, an end of file and the newline all
        // leave the loop, and what was gathered so far decides. The bytes '9', '9', '\n' give
        // display ":99".
        if (poll(&p, 1, 20000) <= 0) break;
        char ch;
        if (read(fds[0], &ch, 1) != 1 || ch == '\n') break;
        number.push_back(ch);
    }
    close(fds[0]);
    if (number.empty()) {
        // A constructor that throws gets no destructor call, so the child must be ended and reaped
        // here.
        kill_now();
        throw std::runtime_error("Xvfb gave no display number");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

void Xvfb::kill_now() {
    // Makes a second call harmless, such as the destructor's after a test has ended the server
    // itself. It also keeps -1 away from kill, where it would mean every process we may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so no zombie is left and the server is gone on return. A signal
    // that interrupts the wait only restarts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Xvfb::~Xvfb() { kill_now(); }

XClient::XClient() {
    int n = 0;
    // A null name makes xcb read DISPLAY, and `n` receives the screen number from it, 0 for ":99".
    // xcb_connect reports failure through the connection object, not through a null pointer.
    c_ = xcb_connect(nullptr, &n);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to the test display");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < n; ++i) xcb_screen_next(&it);
    screen_ = it.data;
}

XClient::~XClient() { xcb_disconnect(c_); }

xcb_atom_t XClient::atom(const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet. Each call is a round
    // trip, and an error comes back as XCB_ATOM_NONE.
    auto r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// The focus itself is of no interest: the server handles a connection's requests in order, so a
// reply to this one means that all earlier ones are done.
void XClient::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

xcb_window_t XClient::window(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb, const std::string& title,
                             bool override_redirect) {
    xcb_window_t id = xcb_generate_id(c_);
    // xcb reads the values in the order of the mask bits, lowest first: the background pixel, then
    // override-redirect.
    const uint32_t values[] = {rgb, override_redirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // The title is set before mapping, so that whoever reacts to the window appearing already
    // finds it.
    if (!title.empty()) set_title(id, title);
    xcb_map_window(c_, id);
    sync();
    return id;
}

xcb_window_t XClient::child(xcb_window_t parent, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    xcb_window_t id = xcb_generate_id(c_);
    const uint32_t values[] = {rgb};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, parent, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c_, id);
    sync();
    return id;
}

void XClient::set_title(xcb_window_t w, const std::string& utf8) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        uint32_t(utf8.size()), utf8.data());
    sync();
}

void XClient::set_cardinal(xcb_window_t w, const char* property, uint32_t value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_CARDINAL, 32, 1, &value);
    sync();
}

void XClient::set_atoms(xcb_window_t w, const char* property, const std::vector<std::string>& atoms) {
    std::vector<xcb_atom_t> ids;
    for (auto& a : atoms) ids.push_back(atom(a.c_str()));
    // An empty list leaves the property in place with no items, which differs from
    // delete_property().
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_ATOM, 32, uint32_t(ids.size()),
                        ids.data());
    sync();
}

void XClient::set_windows(xcb_window_t w, const char* property, const std::vector<xcb_window_t>& windows) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_WINDOW, 32, uint32_t(windows.size()),
                        windows.data());
    sync();
}

void XClient::delete_property(xcb_window_t w, const char* property) {
    xcb_delete_property(c_, w, atom(property));
    sync();
}

void XClient::set_root_colour(uint32_t rgb) { fill(screen_->root, rgb); }

void XClient::fill(xcb_window_t w, uint32_t rgb) {
    xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &rgb);
    // A new background alone does not repaint what is on screen. Width and height 0 stretch the
    // cleared area to the window's far edges.
    xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
    sync();
}

void XClient::destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
}

void XClient::warp_pointer(int16_t x, int16_t y) {
    // Without a source window the move is unconditional, and x and y are absolute positions on the
    // root window.
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
}

// RRSetMonitor, written out by hand: xcb's generated helper miscounts the length of the
// monitor record.
void XClient::add_monitor(const char* name, int16_t x, int16_t y, uint16_t w, uint16_t h, bool with_output) {
    xcb_randr_output_t output = XCB_NONE;
    if (with_output) {
        auto res = xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, screen_->root), nullptr);
        if (res == nullptr || xcb_randr_get_screen_resources_current_outputs_length(res) == 0)
            throw std::runtime_error("no RandR output");
        output = xcb_randr_get_screen_resources_current_outputs(res)[0];
        std::free(res);
    }
    const uint16_t n = output == XCB_NONE ? 0 : 1;
    // Laid out as the request goes over the wire: an 8-byte header, the monitor record, then the
    // outputs. xcb fills in the major opcode and the length when sending.
    struct {
        uint8_t major, minor;
        uint16_t length;
        xcb_window_t window;
        xcb_randr_monitor_info_t info;
        xcb_randr_output_t outputs[1];
    } req{};
    req.minor = XCB_RANDR_SET_MONITOR;
    req.window = screen_->root;
    req.info.name = atom(name);
    req.info.primary = 0;
    req.info.nOutput = n;
    req.info.x = x;
    req.info.y = y;
    req.info.width = w;
    req.info.height = h;
    // Gives a plausible physical size at 4 pixels per millimetre: 1920 pixels become 480 mm.
    req.info.width_in_millimeters = uint32_t(w) / 4;
    req.info.height_in_millimeters = uint32_t(h) / 4;
    req.outputs[0] = output;
    // xcb_send_request may use the two entries before the pointer it is given, so the real part
    // sits at index 2.
    iovec parts[3];
    parts[2].iov_base = &req;
    // The unused output slot must not be sent: 8 + 24 + 4 = 36 bytes with an output, 32 without.
    parts[2].iov_len = 8 + sizeof(xcb_randr_monitor_info_t) + 4u * n;
    xcb_protocol_request_t proto{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    const unsigned seq = xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &proto);
    // The checked form brings the server's error back here and not into the event queue.
    if (auto err = xcb_request_check(c_, xcb_void_cookie_t{seq})) {
        std::free(err);
        throw std::runtime_error("RRSetMonitor failed");
    }
    sync();
}

void XClient::delete_monitor(const char* name) {
    if (auto err = xcb_request_check(c_, xcb_randr_delete_monitor_checked(c_, screen_->root, atom(name)))) {
        std::free(err);
        throw std::runtime_error("RRDeleteMonitor failed");
    }
    sync();
}

}  // namespace parlowind::media::test
