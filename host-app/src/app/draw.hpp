#pragma once
// The window's look: fonts and theme at start-up, the drawing of every frame, the toast
// overlay and the keyboard shortcuts. HostApp calls these; the drawing module implements them.

#include <string>

#include "app/host_app.hpp"
#include "app/ui_context.hpp"

namespace parlowind::app {

// Once, before the first frame (an ImGui context exists).
void install_fonts();
void apply_theme();

// Title bar, preview, drawer, bottom bar and QR window, inside the current ImGui frame.
void draw_window(HostApp& app, UiContext& ctx);

// The toast overlay at the given opacity (0..1).
void draw_toast(HostApp& app, UiContext& ctx, const std::string& text, float opacity);

struct ShortcutKeys {
    bool toggle_broadcast = false;    // F9, or Ctrl+Enter
    bool toggle_pause = false;        // Ctrl+P
    bool toggle_system_sound = false; // Ctrl+1
    bool toggle_microphones = false;  // Ctrl+2
};

// Reads this frame's key presses (HostApp calls it only while no widget has the keyboard).
ShortcutKeys shortcut_keys(UiContext& ctx);

}  // namespace parlowind::app
