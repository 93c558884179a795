#include "app/display_loss.hpp"

#include <atomic>

#include "app/native_window.hpp"

// Last: Xlib's macros (KeyPress, Bool, ...) would clash with the names above.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>

namespace parlowind::app {
namespace {

std::atomic<bool> g_lost{false};

int on_io_error(Display*) {
    g_lost.store(true);
    request_window_close();
    return 0;
}

// Returning leaves the connection marked dead: later calls on it do nothing, and the window's
// loop goes on to the teardown.
void keep_running(Display*, void*) {}

}  // namespace

void close_window_on_display_loss(_XDisplay* display) {
    XSetIOErrorHandler(on_io_error);
    if (display != nullptr) XSetIOErrorExitHandler(display, keep_running, nullptr);
}

void close_window_on_toolkit_display_loss() { close_window_on_display_loss(glfwGetX11Display()); }

bool display_lost() { return g_lost.load(); }

}  // namespace parlowind::app
