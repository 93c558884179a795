#pragma once
// The window toolkit's native loop: a GLFW window with an OpenGL 3 context and Dear ImGui,
// running the application's two per-frame operations. Between frames it sleeps in the
// window system's event wait until input arrives or the earliest repaint request is due,
// so an idle window costs next to nothing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_icon.hpp"
#include "app/host_app.hpp"
#include "common/result.hpp"

namespace parlowind::app {

struct WindowOptions {
    std::string title;
    int width = 0, height = 0;          // inner size
    int min_width = 0, min_height = 0;  // minimum inner size
    bool resizable = true;
    bool decorated = true;
    IconImage icon;
};

using AppCreator = std::function<std::unique_ptr<HostApp>(CreationContext&)>;

// Asks the running loop to close the window as if its close button had been pressed; safe to
// call from a signal handler (a session logout sends SIGTERM).
void request_window_close();

// Runs until the window closes; the error when the window or its graphics context cannot be made.
Result<void> run_native(const std::string& app_name, const WindowOptions& options, std::vector<std::string> args,
                        const AppCreator& create_app);

}  // namespace parlowind::app
