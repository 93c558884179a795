#pragma once
// The host window's drawing in a real window for tests: a private Xvfb, a GLFW window of the
// program's size with an OpenGL 3 context (Mesa), the toolkit and the window's fonts, and a
// bare application record whose fields the test sets. Frames are drawn on demand; the
// picture is read back from the frame buffer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host_app.hpp"
#include "app/ui_context.hpp"
#include "xvfb.hpp"

struct GLFWwindow;

namespace parlowind::app {

struct HostAppTestAccess {
    static std::unique_ptr<HostApp> bare() { return std::unique_ptr<HostApp>(new HostApp(HostApp::Bare{})); }
};

namespace test {

// RGB picture, rows top to bottom.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[static_cast<std::size_t>((y * width + x) * 3)]; }
};

// Box-filtered to 1/factor of each side.
Image downscale(const Image& in, int factor);
bool write_png(const Image& img, const std::filesystem::path& path);
std::optional<Image> read_png(const std::filesystem::path& path);

// How far two pictures of one size differ: the mean absolute difference over all channels and
// the share of pixels where some channel differs by more than 40.
struct Difference {
    double mean = 0;
    double share_off = 0;
};
Difference compare(const Image& a, const Image& b);

class TestUi;

class WindowHarness {
public:
    WindowHarness();
    ~WindowHarness();
    WindowHarness(const WindowHarness&) = delete;
    WindowHarness& operator=(const WindowHarness&) = delete;

    HostApp& app() { return *app_; }
    TestUi& ui() { return *ui_; }
    GLFWwindow* window() const { return window_; }
    const std::string& display() const { return xvfb_.display(); }
    // The X window id, for xdotool.
    unsigned long x_window() const;

    // One frame: events, drawing, the toast as the application would show it, buffer swap.
    void frame();
    void frames(int n);
    // Draws frames until `done` holds or the time runs out; true when it held.
    bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // The picture of the last frame drawn.
    Image capture();

    // A texture with the given picture (RGBA, straight alpha).
    std::unique_ptr<Texture> texture(const std::vector<uint8_t>& rgba, int width, int height);

    // The commands the drawing sent, in order.
    std::vector<SessionCommand> take_commands();

    // Moves the X pointer (screen coordinates).
    void move_pointer(int x, int y);

private:
    media::test::Xvfb xvfb_;
    GLFWwindow* window_ = nullptr;
    std::unique_ptr<TestUi> ui_;
    std::unique_ptr<HostApp> app_;
    Receiver<SessionCommand> commands_;
    std::vector<uint8_t> last_frame_;
    bool imgui_ready_ = false;
};

}  // namespace test
}  // namespace parlowind::app
