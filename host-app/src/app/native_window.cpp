#include "app/native_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "app/display_loss.hpp"
#include "app/picture_memory.hpp"

namespace parlowind::app {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_close_requested{false};
std::mutex g_error_mutex;
std::string g_last_error;

void on_glfw_error(int code, const char* text) {
    std::lock_guard lock(g_error_mutex);
    g_last_error = std::string(text != nullptr ? text : "unknown error") + " (GLFW error " + std::to_string(code) + ")";
}

std::string last_error() {
    std::lock_guard lock(g_error_mutex);
    return g_last_error.empty() ? "unknown error" : g_last_error;
}

class GlTexture final : public Texture {
public:
    // `replaced` is set whenever the contents change: the screen then needs painting.
    GlTexture(const uint8_t* rgba, std::size_t w, std::size_t h, bool& replaced) : replaced_(replaced) {
        glGenTextures(1, &id_);
        glBindTexture(GL_TEXTURE_2D, id_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        set(rgba, w, h);
    }
    ~GlTexture() override { glDeleteTextures(1, &id_); }

    void set(const uint8_t* rgba, std::size_t w, std::size_t h) override {
        replaced_ = true;
        glBindTexture(GL_TEXTURE_2D, id_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (w == w_ && h == h_) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                            GL_UNSIGNED_BYTE, rgba);
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, rgba);
            w_ = w;
            h_ = h;
        }
    }
    void* id() const override { return reinterpret_cast<void*>(static_cast<intptr_t>(id_)); }
    std::size_t width() const override { return w_; }
    std::size_t height() const override { return h_; }

private:
    bool& replaced_;
    GLuint id_ = 0;
    std::size_t w_ = 0, h_ = 0;
};

class GlfwContext final : public UiContext {
public:
    explicit GlfwContext(GLFWwindow* w) : window_(w) {}

    void request_repaint_after(std::chrono::milliseconds after) override {
        Instant at = Clock::now() + after;
        if (!next_frame_ || at < *next_frame_) next_frame_ = at;
    }
    void run_while_hidden(bool) override {}  // the loop always runs; a hidden window is only not painted
    void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
    void minimize() override { glfwIconifyWindow(window_); }
    void hide() override { glfwHideWindow(window_); }
    void show() override {
        glfwShowWindow(window_);
        if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
    }
    void focus() override { glfwFocusWindow(window_); }
    void start_drag() override { drag_requested_ = true; }
    void set_clipboard(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }
    std::unique_ptr<Texture> create_texture(const std::string&, const uint8_t* rgba, std::size_t w,
                                            std::size_t h) override {
        return std::make_unique<GlTexture>(rgba, w, h, textures_replaced_);
    }
    const std::vector<KeyPress>& key_presses() const override { return keys_; }

    // ---- the loop's side ----
    void add_key(int key, bool ctrl) { keys_.push_back({key, ctrl}); }
    void input_arrived() { frames_after_input_ = 2; }
    // The window system lost the window's contents (uncovered, resized): paint the next frame.
    void contents_lost() { picture_.forget(); }

    // Whether this frame's picture has to be painted: it differs from the one on the screen.
    bool needs_painting(const ImDrawData& data) {
        if (textures_replaced_) picture_.forget();
        textures_replaced_ = false;
        return picture_.changed(data);
    }

    void begin_frame() { next_frame_.reset(); drag_requested_ = false; }

    void end_frame() {
        keys_.clear();
        // Window moves by the pointer while the title bar is dragged.
        if (drag_requested_ && glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS) {
            double cx = 0, cy = 0;
            int wx = 0, wy = 0;
            glfwGetCursorPos(window_, &cx, &cy);
            glfwGetWindowPos(window_, &wx, &wy);
            if (!grab_) grab_ = std::make_pair(cx, cy);
            glfwSetWindowPos(window_, wx + static_cast<int>(cx - grab_->first), wy + static_cast<int>(cy - grab_->second));
            request_repaint_after(16ms);
        } else {
            grab_.reset();
        }
        // Widgets settle one or two frames after the input that changed them.
        if (frames_after_input_ > 0) {
            --frames_after_input_;
            request_repaint_after(16ms);
        }
    }

    // Seconds until the next frame is due (at most one second: timers never sleep longer).
    double wait_seconds() const {
        if (!next_frame_) return 1.0;
        double s = std::chrono::duration<double>(*next_frame_ - Clock::now()).count();
        return std::clamp(s, 0.0, 1.0);
    }

private:
    GLFWwindow* window_;
    std::vector<KeyPress> keys_;
    std::optional<Instant> next_frame_;
    bool drag_requested_ = false;
    std::optional<std::pair<double, double>> grab_;
    int frames_after_input_ = 0;
    PictureMemory picture_;
    bool textures_replaced_ = false;
};

GlfwContext* context_of(GLFWwindow* w) { return static_cast<GlfwContext*>(glfwGetWindowUserPointer(w)); }

void on_key(GLFWwindow* w, int key, int, int action, int mods) {
    if (auto* ctx = context_of(w)) {
        ctx->input_arrived();
        if (action == GLFW_PRESS || action == GLFW_REPEAT) ctx->add_key(key, (mods & GLFW_MOD_CONTROL) != 0);
    }
}
void on_cursor(GLFWwindow* w, double, double) {
    if (auto* ctx = context_of(w)) ctx->input_arrived();
}
void on_button(GLFWwindow* w, int, int, int) {
    if (auto* ctx = context_of(w)) ctx->input_arrived();
}
void on_scroll(GLFWwindow* w, double, double) {
    if (auto* ctx = context_of(w)) ctx->input_arrived();
}
void on_char(GLFWwindow* w, unsigned int) {
    if (auto* ctx = context_of(w)) ctx->input_arrived();
}
void on_refresh(GLFWwindow* w) {
    if (auto* ctx = context_of(w)) ctx->contents_lost();
}

// The size limits are only a hint to the window manager; without one (or with one that ignores
// them) another client can make the window smaller than its layout. It grows back at once.
int g_min_width = 0, g_min_height = 0;
void on_size(GLFWwindow* w, int width, int height) {
    if (width < g_min_width || height < g_min_height)
        glfwSetWindowSize(w, std::max(width, g_min_width), std::max(height, g_min_height));
}

}  // namespace

void request_window_close() { g_close_requested.store(true); }

Result<void> run_native(const std::string& app_name, const WindowOptions& options, std::vector<std::string> args,
                        const AppCreator& create_app) {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return make_error("the window system cannot be initialised: " + last_error());
    close_window_on_toolkit_display_loss();
    glfwWindowHint(GLFW_DECORATED, options.decorated ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (window == nullptr) {
        std::string err = last_error();
        glfwTerminate();
        return make_error("the window cannot be opened: " + err);
    }
    glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    g_min_width = options.min_width;
    g_min_height = options.min_height;
    glfwSetWindowSizeCallback(window, on_size);
    if (!options.icon.rgba.empty()) {
        GLFWimage image{options.icon.width, options.icon.height, const_cast<unsigned char*>(options.icon.rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    GlfwContext ctx(window);
    glfwSetWindowUserPointer(window, &ctx);
    // Ours first; ImGui's backend chains to them.
    glfwSetKeyCallback(window, on_key);
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCharCallback(window, on_char);
    glfwSetWindowRefreshCallback(window, on_refresh);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // the toolkit keeps nothing between runs
    ImGui::GetIO().LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return make_error("the graphics context has no usable OpenGL 3");
    }

    {
        CreationContext cc{ctx, std::move(args)};
        std::unique_ptr<HostApp> app = create_app(cc);
        while (!glfwWindowShouldClose(window)) {
            ctx.begin_frame();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            app->logic(ctx);
            app->ui(ctx);
            ImGui::Render();
            bool visible = glfwGetWindowAttrib(window, GLFW_VISIBLE) && !glfwGetWindowAttrib(window, GLFW_ICONIFIED);
            if (!visible) ctx.contents_lost();  // shown again later: paint at once
            else if (ctx.needs_painting(*ImGui::GetDrawData())) {
                int fw = 0, fh = 0;
                glfwGetFramebufferSize(window, &fw, &fh);
                glViewport(0, 0, fw, fh);
                auto c = app->clear_color();
                glClearColor(c[0], c[1], c[2], c[3]);
                glClear(GL_COLOR_BUFFER_BIT);
                ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
                glfwSwapBuffers(window);
            }
            ctx.end_frame();
            if (g_close_requested.load()) glfwSetWindowShouldClose(window, GLFW_TRUE);
            if (glfwWindowShouldClose(window)) break;
            glfwWaitEventsTimeout(ctx.wait_seconds());
        }
        // The teardown runs while the graphics context is still current (textures).
        app.reset();
    }

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    if (display_lost()) return make_error("the connection to the X server was lost");
    return ok_result();
}

}  // namespace parlowind::app
