// The frame of the host window: regions, their backgrounds and borders, the toast overlay
// and the keyboard shortcuts.

#include <GLFW/glfw3.h>

#include <algorithm>

#include <imgui_internal.h>

#include "app/draw_parts.hpp"
#include "app/fonts.hpp"
#include "common/status_out.hpp"

namespace parlowind::app {

void vspace(float h) {
    // The cursor stands the theme's spacing below the last item, or on the top edge at the start
    // of a window or group; a gap smaller than the spacing moves it back up.
    const ImGuiWindow* w = ImGui::GetCurrentWindowRead();
    const float held = w->DC.CursorPos.y - w->DC.CursorMaxPos.y;
    ImGui::SetCursorScreenPos(ImVec2(w->DC.CursorPos.x, w->DC.CursorPos.y + h - held));
}

void install_fonts() { install_font_files(system_font_files()); }

void draw_window(HostApp& app, UiContext& ctx) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    Rect win{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
    WindowLayout layout = window_layout(win, app.drawer != DrawerTab::Closed);

    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("parlowind-main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBackground);  // the fill below is it
    ImGui::PopStyleVar(3);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Rect& tb = layout.title_bar;
    dl->AddRectFilled(tb.min(), tb.max(), to_u32(palette::chrome));
    pixel_line(dl, ImVec2(tb.x0, tb.y0 + 39.5f), ImVec2(tb.x1, tb.y0 + 39.5f), palette::border, 1.0f);
    // The opaque background shows only in the central region (the title bar, drawer and bottom
    // bar fills cover the rest) and not under the live preview's opaque picture. It goes over
    // the edge of the title bar's line.
    std::optional<Rect> hole = opaque_preview_hole(app, layout.central);
    for (const Rect& r : hole ? rects_around(layout.central, *hole) : std::vector<Rect>{layout.central})
        dl->AddRectFilled(r.min(), r.max(), to_u32(palette::background));
    if (layout.drawer_open) {
        const Rect& d = layout.drawer;
        dl->AddRectFilled(d.min(), d.max(), to_u32(palette::chrome));
        pixel_line(dl, ImVec2(d.x0 + 0.5f, d.y0), ImVec2(d.x0 + 0.5f, d.y1), palette::border, 1.0f);
    }
    const Rect& bb = layout.bottom_bar;
    dl->AddRectFilled(bb.min(), bb.max(), to_u32(palette::chrome));
    pixel_line(dl, ImVec2(bb.x0, bb.y1 - 57.5f), ImVec2(bb.x1, bb.y1 - 57.5f), palette::border, 1.0f);

    draw_title_bar(app, ctx, layout);
    draw_preview_panel(app, layout.central);
    if (layout.drawer_open) draw_drawer_region(app, ctx, layout.drawer);
    stream_controls(app, ctx, layout.bottom_content);
    ImGui::End();

    if (app.show_qr) draw_qr_window(app, ctx);
}

void draw_toast(HostApp&, UiContext&, const std::string& text, float opacity) {
    // The design's colours fade premultiplied: every channel scaled by the opacity.
    auto faded = [&](Rgba c) { return unpremultiply(scale_premultiplied(premultiply(c), opacity)); };
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + 50), ImGuiCond_Always, ImVec2(0.5f, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_u32(faded(palette::hover_fill)));
    ImGui::PushStyleColor(ImGuiCol_Border, to_u32(faded(palette::hover_border)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 200.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 7));
    ImGui::Begin("parlowind-toast", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    // toast_label
    label(text, 12.0f, faded(palette::text));
    ImGui::End();
}

ShortcutKeys shortcut_keys_from(const std::vector<KeyPress>& presses) {
    ShortcutKeys keys;
    for (const KeyPress& k : presses) {
        if (k.key == GLFW_KEY_F9 || (k.ctrl && (k.key == GLFW_KEY_ENTER || k.key == GLFW_KEY_KP_ENTER)))
            keys.toggle_broadcast = true;
        if (k.ctrl && k.key == GLFW_KEY_P) keys.toggle_pause = true;
        if (k.ctrl && k.key == GLFW_KEY_1) keys.toggle_system_sound = true;
        if (k.ctrl && k.key == GLFW_KEY_2) keys.toggle_microphones = true;
    }
    return keys;
}

ShortcutKeys shortcut_keys(UiContext& ctx) { return shortcut_keys_from(ctx.key_presses()); }

void copy_room_link(HostApp& app, UiContext& ctx) {
    if (!app.room_url) return;
    parlowind::status_line("COPY_BUTTON");
    ctx.set_clipboard(*app.room_url);
    app.toast("Одноразовая ссылка скопирована");
}

}  // namespace parlowind::app
