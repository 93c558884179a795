// The floating window with the viewer link as a QR code, the link and a copy button.

#include <string>

#include "app/draw_parts.hpp"

namespace parlowind::app {

namespace {

// Places the next item of width `w` in the middle of the content.
void centre_next(float x0, float content, float w) { ImGui::SetCursorPosX(x0 + (content - w) / 2); }

void copy_link_button(HostApp& app, UiContext& ctx, float x0, float content) {
    centre_next(x0, content, 200);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(200, 200));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + 200, p.y + 200), to_u32(palette::white), 10);
    int n = static_cast<int>(app.qr_width);
    if (app.qr_modules && n > 0 && app.qr_modules->size() >= static_cast<std::size_t>(n) * static_cast<std::size_t>(n)) {
        QrModuleSize m = qr_module_size(n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                if (!(*app.qr_modules)[static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)])
                    continue;
                ImVec2 a(p.x + 10 + static_cast<float>(c) * m.step, p.y + 10 + static_cast<float>(r) * m.step);
                dl->AddRectFilled(a, ImVec2(a.x + m.side, a.y + m.side), to_u32(palette::black));
            }
    }
    vspace(10);
    std::string link = app.room_url ? *app.room_url : std::string();
    centre_next(x0, content, text_size_in(FontFamily::Monospace, 10.5f, link).x);
    label(link, 10.5f, palette::text_dim, FontFamily::Monospace);
    vspace(6);
    ButtonLook look;
    look.text_size = 12;
    centre_next(x0, content,
                text_size_in(FontFamily::Proportional, 12, "Скопировать ссылку").x + 2 * ImGui::GetStyle().FramePadding.x);
    if (styled_button("Скопировать ссылку", look)) copy_room_link(app, ctx);
}

}  // namespace

void draw_qr_window(HostApp& app, UiContext& ctx) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_u32(palette::floating));
    ImGui::PushStyleColor(ImGuiCol_Border, to_u32(palette::hover_border));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 16.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
    ImGui::PushFont(font(FontFamily::Proportional, text_size::heading));
    bool open = true;
    bool visible = ImGui::Begin("Быстрый вход по QR###parlowind-qr", &open,
                                ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    // The heading font is for the title only; fonts are pushed and popped within one window.
    ImGui::PushFont(font(FontFamily::Proportional, text_size::body));
    if (visible) {
        // Everything centred on the widest piece, the 200 px square or the link.
        float link_w = app.room_url ? text_size_in(FontFamily::Monospace, 10.5f, *app.room_url).x : 0;
        float content = std::max(200.0f, link_w);
        float x0 = ImGui::GetCursorPosX();
        copy_link_button(app, ctx, x0, content);
        // The window is as wide as that piece; on the button's row, so it adds no height (and
        // the margin under the button stays the window's own).
        ImGui::SameLine(0, 0);
        ImGui::SetCursorPosX(x0 + content);
        ImGui::Dummy(ImVec2(0, 0));
    }
    ImGui::PopFont();
    ImGui::End();
    ImGui::PopFont();
    if (!open) app.show_qr = false;
}

}  // namespace parlowind::app
