// parlowind_host: two one-shot modes (switching autostart, the H.264 parse test) that print
// one result and end without a window; otherwise the program's single window.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_icon.hpp"
#include "app/display_loss.hpp"
#include "app/host_app.hpp"
#include "app/native_window.hpp"
#include "app/start_values.hpp"
#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "ffmpeg/stream_readers.hpp"
#include "parlowind/version.hpp"
#include "rtc/webrtc_gst.hpp"
#include "settings/autostart.hpp"

namespace {

constexpr const char* kTitle = parlowind::kProgramTitle;

void on_terminate(int) { parlowind::app::request_window_close(); }

// A launcher may start the program with standard input, output or error closed. The next file
// or connection opened would then take that number, and the status lines would be written into
// it (the X server's connection, say). Such a slot gets /dev/null first.
void fill_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened > 2) ::close(opened);  // cannot happen: the lowest free number is taken
    }
}

std::unique_ptr<parlowind::app::HostApp> create_app(parlowind::app::CreationContext& cc) {
    return std::make_unique<parlowind::app::HostApp>(cc);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace parlowind;
    fill_closed_standard_streams();
    init_logging();
    app::Env env = app::process_env();

    if (auto value = env("PARLOWIND_SET_AUTOSTART")) {
        auto done = settings::set_autostart(*value == "1");
        if (done) status_linef("AUTOSTART={}", *value);
        else std::fprintf(stderr, "autostart failed: %s\n", done.error().c_str());
        return 0;
    }
    if (auto path = env("PARLOWIND_PARSE_TEST")) {
        auto done = ffmpeg::run_parse_test(*path);
        if (!done) std::fprintf(stderr, "parse test failed: %s\n", done.error().c_str());
        return 0;
    }

    // The WebRTC engine may scan its plugins in a helper process when it starts. Started here,
    // while the program has no other thread: a process forked later, beside the capture, audio
    // and network threads, could hang before it runs the helper, and the first viewer's
    // connection with it, for good. A failure here is reported when a viewer arrives.
    (void)rtc::init_webrtc_engine();

    // Ending the session (SIGTERM), Ctrl+C and a closed terminal (SIGHUP) close the window the
    // orderly way: the broadcast is stopped and the settings are saved.
    std::signal(SIGTERM, on_terminate);
    std::signal(SIGINT, on_terminate);
    std::signal(SIGHUP, on_terminate);

    app::WindowOptions options;
    options.title = kTitle;
    options.width = 1010;
    options.height = 730;
    options.min_width = 900;
    options.min_height = 660;
    options.resizable = true;
    options.decorated = false;  // the program draws its own title bar
    options.icon = app::render_app_icon();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = app::run_native(kTitle, options, std::move(args), create_app);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        // After a lost X server the teardown has run; the graphics libraries' own exit handlers
        // would wait for good on the dead connection (its lock is held by the thread that saw
        // the loss), so the process ends without them.
        if (app::display_lost()) {
            std::fflush(nullptr);
            std::_Exit(1);
        }
        return 1;
    }
    return 0;
}
