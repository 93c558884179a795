#pragma once
// The regions of the host window, each drawn by its own file; draw.cpp lays them out.

#include <optional>
#include <vector>

#include "app/draw.hpp"
#include "app/widgets.hpp"

namespace parlowind::app {

void draw_title_bar(HostApp& app, UiContext& ctx, const WindowLayout& layout);
void draw_preview_panel(HostApp& app, const Rect& central);
void draw_drawer_region(HostApp& app, UiContext& ctx, const Rect& drawer);
void stream_controls(HostApp& app, UiContext& ctx, const Rect& content);
void draw_chat_tab(HostApp& app);
void draw_qr_window(HostApp& app, UiContext& ctx);

// The whole pixels the live preview covers with an opaque picture; none when it covers none.
// Whatever lies under them never shows, so the fills beneath leave them out (with software
// OpenGL every pixel filled costs CPU).
std::optional<Rect> opaque_preview_hole(const HostApp& app, const Rect& central);

// Puts the link on the clipboard as the copy buttons do; nothing without a link.
void copy_room_link(HostApp& app, UiContext& ctx);

// Exactly `h` of vertical space between the last item and the next, in place of the theme's
// spacing (also when `h` is smaller than it); at the start of a window or group, `h` below its
// top edge.
void vspace(float h);

// The shortcut flags of a frame's key presses.
ShortcutKeys shortcut_keys_from(const std::vector<KeyPress>& presses);

}  // namespace parlowind::app
