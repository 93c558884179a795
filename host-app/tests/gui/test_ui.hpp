#pragma once
// The window toolkit as the drawing sees it, over a real GLFW window: window commands are
// recorded, the clipboard is the X clipboard, textures are OpenGL textures.

#include <string>
#include <vector>

#include "app/ui_context.hpp"

struct GLFWwindow;

namespace parlowind::app::test {

class TestUi : public UiContext {
public:
    explicit TestUi(GLFWwindow* window);
    // Records key presses ahead of the toolkit's own key handler (call after its init).
    void chain_key_callback();
    void begin_frame() { keys_.swap(pending_); pending_.clear(); }

    void request_repaint_after(std::chrono::milliseconds) override {}
    void run_while_hidden(bool) override {}
    void close() override { ++closes; }
    void minimize() override { ++minimizes; }
    void hide() override {}
    void show() override {}
    void focus() override {}
    void start_drag() override;
    void set_clipboard(const std::string& text) override;
    std::unique_ptr<Texture> create_texture(const std::string& name, const uint8_t* rgba, std::size_t width,
                                            std::size_t height) override;
    const std::vector<KeyPress>& key_presses() const override { return keys_; }

    int closes = 0;
    int minimizes = 0;
    int drags = 0;
    std::string clipboard;

private:
    static void on_key(GLFWwindow* w, int key, int scancode, int action, int mods);
    GLFWwindow* window_;
    std::vector<KeyPress> keys_, pending_;
};

}  // namespace parlowind::app::test
