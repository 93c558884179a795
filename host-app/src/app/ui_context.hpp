#pragma once
// What HostApp sees of the window toolkit (GLFW + Dear ImGui behind it): repaint requests,
// window commands, textures, the clipboard and the key presses of the current frame. The
// drawing itself talks to ImGui directly; everything that touches the native window goes
// through here, so the state and the frame loop can also run against a test double.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parlowind::app {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// An RGBA texture on the graphics side: linear filtering both ways, edges clamped, no mipmaps.
class Texture {
public:
    virtual ~Texture() = default;
    // Replaces the contents (straight alpha, tight rows of 4 x width bytes).
    virtual void set(const uint8_t* rgba, std::size_t width, std::size_t height) = 0;
    // The handle ImGui::Image takes (an ImTextureID).
    virtual void* id() const = 0;
    virtual std::size_t width() const = 0;
    virtual std::size_t height() const = 0;
};

// One key-down event of the frame (auto-repeats included), with the Ctrl state at the time.
struct KeyPress {
    int key = 0;  // GLFW_KEY_*
    bool ctrl = false;
};

class UiContext {
public:
    virtual ~UiContext() = default;

    // Ask for the next frame no later than `after` from now (the earliest request wins).
    virtual void request_repaint_after(std::chrono::milliseconds after) = 0;
    // Keep running frames while the window is hidden in the tray.
    virtual void run_while_hidden(bool on) = 0;

    // Window commands; they take effect between frames.
    virtual void close() = 0;
    virtual void minimize() = 0;
    virtual void hide() = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    // Moves the window with the pointer; call it once per frame while the title bar is dragged.
    virtual void start_drag() = 0;

    virtual void set_clipboard(const std::string& text) = 0;

    // A new texture with the given contents.
    virtual std::unique_ptr<Texture> create_texture(const std::string& name, const uint8_t* rgba, std::size_t width,
                                                    std::size_t height) = 0;

    // Key-down events of this frame, in order.
    virtual const std::vector<KeyPress>& key_presses() const = 0;
};

}  // namespace parlowind::app
