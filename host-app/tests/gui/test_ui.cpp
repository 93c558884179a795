/*
 * Backs the drawing code's UiContext with a real GLFW window, so tests can count window commands
 * and feed in real key presses. Keys reach on_key, wait in pending_, and become visible through
 * key_presses() after the next begin_frame().
 */
#include "test_ui.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdint>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace parlowind::app::test {

namespace {

// GLFW callbacks are plain functions without a captured object, so on_key finds its TestUi here;
// the one constructed last receives the keys.
TestUi* g_ui = nullptr;
GLFWkeyfun g_toolkit_key = nullptr;

class GlTexture : public Texture {
public:
    GlTexture(const uint8_t* rgba, std::size_t w, std::size_t h) {
        glGenTextures(1, &id_);
        set(rgba, w, h);
    }
    ~GlTexture() override { glDeleteTextures(1, &id_); }
    void set(const uint8_t* rgba, std::size_t w, std::size_t h) override {
        w_ = w;
        h_ = h;
        glBindTexture(GL_TEXTURE_2D, id_);
        // The default minifying filter expects mipmaps, and with only level 0 uploaded the texture
        // would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba);
    }
    // The value is the GL texture name widened to pointer size, not an address to dereference.
    void* id() const override { return reinterpret_cast<void*>(static_cast<intptr_t>(id_)); }
    std::size_t width() const override { return w_; }
    std::size_t height() const override { return h_; }

private:
    GLuint id_ = 0;
    std::size_t w_ = 0, h_ = 0;
};

}  // namespace

TestUi::TestUi(GLFWwindow* window) : window_(window) { g_ui = this; }

// Call once only: a second call would store on_key as its own predecessor, and it would then call
// itself endlessly.
void TestUi::chain_key_callback() { g_toolkit_key = glfwSetKeyCallback(window_, &TestUi::on_key); }

void TestUi::on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
    if (g_ui && (action == GLFW_PRESS || action == GLFW_REPEAT))
        g_ui->pending_.push_back(KeyPress{key, (mods & GLFW_MOD_CONTROL) != 0});
    if (g_toolkit_key) g_toolkit_key(w, key, scancode, action, mods);
}

void TestUi::start_drag() { ++drags; }

void TestUi::set_clipboard(const std::string& text) {
    clipboard = text;
    glfwSetClipboardString(window_, text.c_str());
}

std::unique_ptr<Texture> TestUi::create_texture(const std::string&, const uint8_t* rgba, std::size_t width,
                                                std::size_t height) {
    return std::make_unique<GlTexture>(rgba, width, height);
}

}  // namespace parlowind::app::test
