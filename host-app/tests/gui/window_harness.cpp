/*
 * Draws the host window in a real OpenGL window on a private display and turns the result into
 * pictures that tests can measure, store and compare. The constructor brings up GLFW, ImGui and a
 * bare application joined to a command channel, and the destructor takes them down in a dependent
 * order. Each frame() polls input, draws the application and copies the back buffer into
 * last_frame_, which capture() later flips into an Image. Commands sent while drawing wait in the
 * channel until take_commands() drains it.
 */
#include "window_harness.hpp"

#include "app/draw.hpp"
#include "test_ui.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#undef KeyPress  // Xlib's event number, not ours
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>


namespace parlowind::app::test {

// Averages each f x f block per channel, rounding down. Columns and rows that don't fill a block
// are dropped: at f = 4 a width of 1010 gives 252, and the last 2 columns are ignored.
Image downscale(const Image& in, int f) {
    Image out;
    out.width = in.width / f;
    out.height = in.height / f;
    out.rgb.resize(static_cast<std::size_t>(out.width * out.height * 3));
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < f; ++dy)
                    for (int dx = 0; dx < f; ++dx) sum += in.at(x * f + dx, y * f + dy)[c];
                out.rgb[static_cast<std::size_t>((y * out.width + x) * 3 + c)] = static_cast<uint8_t>(sum / (f * f));
            }
    return out;
}

bool write_png(const Image& img, const std::filesystem::path& path) {
    return stbi_write_png(path.c_str(), img.width, img.height, 3, img.rgb.data(), img.width * 3) != 0;
}

std::optional<Image> read_png(const std::filesystem::path& path) {
    int w = 0, h = 0, n = 0;
    // The final 3 makes stb convert to RGB whatever the file holds; n only receives the file's own
    // channel count.
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!data) return std::nullopt;
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.assign(data, data + static_cast<std::size_t>(w * h * 3));
    stbi_image_free(data);
    return img;
}

Difference compare(const Image& a, const Image& b) {
    Difference d;
    // Pictures of different sizes count as wholly different, so the result fails any tolerance.
    if (a.width != b.width || a.height != b.height) return Difference{255, 1};
    std::size_t pixels = static_cast<std::size_t>(a.width * a.height), off = 0;
    double sum = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
            int diff = std::abs(int(a.rgb[i * 3 + c]) - int(b.rgb[i * 3 + c]));
            sum += diff;
            worst = std::max(worst, diff);
        }
        // A pixel counts once, by its worst channel, and exactly 40 still passes. For two pixels
        // where one differs by (41, 0, 0), mean is 41 / 6 and share_off is 0.5.
        if (worst > 40) ++off;
    }
    d.mean = sum / static_cast<double>(pixels * 3);
    d.share_off = static_cast<double>(off) / static_cast<double>(pixels);
    return d;
}

WindowHarness::WindowHarness() {
    // Mesa's software driver keeps a few allocations until the process ends; kept loaded, the
    // leak checker can name it (and its suppression applies) instead of an unloaded module.
    for (const char* driver : {"libgallium_dri.so", "swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        if (dlopen(driver, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL)) break;
    if (!glfwInit()) throw std::runtime_error("GLFW could not start on the test display");
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    window_ = glfwCreateWindow(1010, 730, "Parlowind 0.2.0", nullptr, nullptr);
    if (!window_) {
        // A throwing constructor never reaches the destructor, so GLFW is shut down here.
        glfwTerminate();
        throw std::runtime_error("no OpenGL 3 window on the test display");
    }
    // With no decorations and the corner at 0,0, window and screen coordinates agree, which
    // move_pointer() needs.
    glfwSetWindowPos(window_, 0, 0);
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // No settings file, so window state from one run can't alter the next.
    ImGui::GetIO().IniFilename = nullptr;
    ui_ = std::make_unique<TestUi>(window_);
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    // The backend has just installed its own GLFW callbacks, so this must follow it.
    ui_->chain_key_callback();
    ImGui_ImplOpenGL3_Init("#version 130");
    imgui_ready_ = true;
    install_fonts();
    auto [tx, rx] = make_channel<SessionCommand>();
    commands_ = std::move(rx);
    app_ = HostAppTestAccess::bare();
    app_->commands = std::move(tx);
}

WindowHarness::~WindowHarness() {
    // The application and ui_ go while the window and its context still exist. xvfb_ is declared
    // first, so the display outlives this whole body.
    app_.reset();
    if (imgui_ready_) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    ui_.reset();
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
}

unsigned long WindowHarness::x_window() const { return glfwGetX11Window(window_); }

void WindowHarness::frame() {
    ui_->begin_frame();
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_window(*app_, *ui_);
    // Checked after draw_window, so a toast raised by a click in this frame shows at once.
    if (app_->current_toast) {
        float o = toast_opacity(app_->now() - app_->current_toast->shown_at);
        draw_toast(*app_, *ui_, app_->current_toast->text, o);
    }
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    auto c = app_->clear_color();
    glClearColor(c[0], c[1], c[2], c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Read before the swap: the back buffer holds exactly this frame.
    last_frame_.assign(static_cast<std::size_t>(w * h * 3), 0);
    // The default alignment of 4 would pad a 3030-byte row to 3032 and overrun the tightly sized
    // buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, last_frame_.data());
    glfwSwapBuffers(window_);
}

void WindowHarness::frames(int n) {
    for (int i = 0; i < n; ++i) frame();
}

// The condition is tested after each frame, never before the first; a zero timeout draws nothing
// and returns false.
bool WindowHarness::frames_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        frame();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return false;
}

// Needs an earlier frame(), with the framebuffer size unchanged since.
Image WindowHarness::capture() {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<std::size_t>(w * h * 3));
    // OpenGL rows run bottom to top.
    for (int y = 0; y < h; ++y)
        std::copy_n(&last_frame_[static_cast<std::size_t>((h - 1 - y) * w * 3)], w * 3,
                    &img.rgb[static_cast<std::size_t>(y * w * 3)]);
    return img;
}

std::unique_ptr<Texture> WindowHarness::texture(const std::vector<uint8_t>& rgba, int width, int height) {
    return ui_->create_texture("test", rgba.data(), static_cast<std::size_t>(width), static_cast<std::size_t>(height));
}

std::vector<SessionCommand> WindowHarness::take_commands() {
    std::vector<SessionCommand> out;
    for (;;) {
        auto r = commands_.try_recv();
        // Any status but Ok ends the drain, so an empty channel gives an empty list without
        // waiting.
        if (r.status != RecvStatus::Ok) break;
        out.push_back(std::move(*r.value));
    }
    return out;
}

void WindowHarness::move_pointer(int x, int y) { glfwSetCursorPos(window_, x, y); }

}  // namespace parlowind::app::test
