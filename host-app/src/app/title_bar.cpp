// The window's own title bar: drag area, brand, verification-code badge, connection status
// and the minimise and close buttons.

#include <string>

#include "app/draw_parts.hpp"
#include "common/status_out.hpp"

namespace parlowind::app {

namespace {

// It is measured like a real code, so the badge has a width before there is one.
constexpr const char* kNoSas = "······";  // six middle dots until the code is known

// One window button; true when clicked this frame.
bool title_bar_buttons(ImVec2 pos, bool close) {
    // InvisibleButton is placed at the cursor and draws nothing, so the face is painted by hand
    // over its rectangle. The two ids differ to keep the buttons' states apart.
    ImGui::SetCursorScreenPos(pos);
    ImGui::InvisibleButton(close ? "titlebar-close" : "titlebar-minimize", ImVec2(30, 28));
    // IsItemHovered, GetItemRectMin and IsItemClicked all refer to the last submitted item, so no
    // other widget may be added between the button and the return.
    bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    if (hovered) dl->AddRectFilled(a, b, to_u32(close ? rgb(0x3A181C) : palette::hover_fill), 8);
    Rgba icon = close && hovered ? palette::live : palette::text_dim;
    float cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
    if (close) {
        pixel_line(dl, ImVec2(cx - 4.5f, cy - 4.5f), ImVec2(cx + 4.5f, cy + 4.5f), icon, 1.4f);
        pixel_line(dl, ImVec2(cx + 4.5f, cy - 4.5f), ImVec2(cx - 4.5f, cy + 4.5f), icon, 1.4f);
    } else {
        pixel_line(dl, ImVec2(cx - 5, cy + 0.5f), ImVec2(cx + 5, cy + 0.5f), icon, 1.4f);
    }
    hover_text(close ? "Закрыть" : "Свернуть");
    // IsItemClicked reports the press of the mouse button, not its release.
    return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

// Right-aligned end of the title bar, laid out from `right` leftwards.
void status_line(UiContext& ctx, const Rect& bar, float right, bool viewer) {
    float cy = bar.cy();
    // x walks left from here, each part subtracting its width and gap. With right at 1000, the
    // close button starts at 970, the minimise button at 938, the divider sits at 927 and the text
    // ends at 917.
    float x = right - 30;
    if (title_bar_buttons(ImVec2(x, cy - 14), true)) {
        // The qualified name is required: inside this function a plain status_line would find the
        // function itself, not the one that writes the status output.
        parlowind::status_line("CLOSE_BUTTON");
        ctx.close();
    }
    x -= 2 + 30;
    if (title_bar_buttons(ImVec2(x, cy - 14), false)) {
        parlowind::status_line("MINIMIZE_BUTTON");
        ctx.minimize();
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    x -= 2 + 8 + 1;
    pixel_line(dl, ImVec2(x + 0.5f, cy - 8), ImVec2(x + 0.5f, cy + 8), palette::border, 1.0f);
    x -= 2 + 8;

    const char* text = viewer ? "1 зритель подключён" : "Ожидание зрителя";
    ImVec2 ts = text_size_in(FontFamily::Proportional, 11.5f, text);
    // The text is measured first because its right edge is fixed, so a longer text grows to the
    // left and pushes the dot along.
    x -= ts.x;
    ImGui::SetCursorScreenPos(ImVec2(x, cy - ts.y / 2));
    label(text, 11.5f, viewer ? palette::green : palette::text_dim);
    hover_text(viewer ? "Зритель подключён по P2P" : "Ссылка готова — ждём зрителя");
    // Reserves a 7-pixel slot for the dot plus the gap to the text; the circle's centre is 3.5
    // pixels into that slot.
    x -= 2 + 6 + 7;
    dl->AddCircleFilled(ImVec2(x + 3.5f, cy), 3, to_u32(viewer ? palette::green : palette::text_faint), 12);
}

// Logo, name and tag go straight into the draw list, so they add no ImGui items. x moves right by
// each part's width, then status_line fills the bar from the other end with the same 14-pixel
// margin.
void brand_header(UiContext& ctx, const Rect& bar, bool viewer) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float x = bar.x0 + 14, cy = bar.cy();
    // Logo.
    ImVec2 a(x, cy - 12), b(x + 24, cy + 12);
    dl->AddRectFilled(a, b, to_u32(palette::accent_fill), 7);
    dl->AddRect(a, b, to_u32(rgb(0x2E3C60)), 7, 0, 1.0f);
    // The centre of the 24-pixel logo square, around which the triangle is drawn.
    float lx = x + 12, ly = cy;
    dl->AddTriangleFilled(ImVec2(lx - 3, ly - 5), ImVec2(lx + 4.5f, ly), ImVec2(lx - 3, ly + 5), to_u32(palette::accent));
    x += 24 + 8;
    ImFont* name_font = font(FontFamily::Proportional, 13);
    ImVec2 ns = text_size_in(FontFamily::Proportional, 13, "Parlowind");
    dl->AddText(name_font, name_font->FontSize, ImVec2(x, cy - ns.y / 2), to_u32(palette::accent), "Parlowind");
    x += ns.x + 8;
    ImFont* tag_font = font(FontFamily::Proportional, 9);
    ImVec2 tg = text_size_in(FontFamily::Proportional, 9, "P2P");
    dl->AddText(tag_font, tag_font->FontSize, ImVec2(x, cy - tg.y / 2), to_u32(palette::text_faint), "P2P");
    status_line(ctx, bar, bar.x1 - 14, viewer);
}

void sas_badge(HostApp& app, UiContext& ctx, const Rect& bar) {
    bool known = app.sas.has_value();
    std::string code = known ? *app.sas : kNoSas;
    ImVec2 s1 = text_size_in(FontFamily::Proportional, 9, "SAS");
    ImVec2 s2 = text_size_in(FontFamily::Monospace, 11.5f, code);
    // The rectangle is derived from the measured label and code, so both must be measured before
    // the button is submitted.
    Rect r = sas_badge_rect(bar, s1.x, s2.x);
    ImGui::SetCursorScreenPos(r.min());
    ImGui::InvisibleButton("titlebar-sas", ImVec2(r.width(), r.height()));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (ImGui::IsItemHovered()) dl->AddRectFilled(r.min(), r.max(), to_u32(palette::field), 7);
    float group = s1.x + 7 + s2.x;
    // Centres label, 7-pixel gap and code as one group: widths 20 and 60 make 87, so drawing
    // starts 43.5 pixels left of the centre.
    float x = r.cx() - group / 2;
    ImFont* f1 = font(FontFamily::Proportional, 9);
    ImFont* f2 = font(FontFamily::Monospace, 11.5f);
    dl->AddText(f1, f1->FontSize, ImVec2(x, r.cy() - s1.y / 2), to_u32(palette::text_faint), "SAS");
    if (!code.empty())
        dl->AddText(f2, f2->FontSize, ImVec2(x + s1.x + 7, r.cy() - s2.y / 2),
                    to_u32(known ? palette::text_dim : palette::text_faint), code.c_str());
    hover_text(known ? "Отпечаток сессии (SAS). Нажмите, чтобы скопировать." : "Появится после подключения зрителя");
    // The placeholder must not reach the clipboard, so clicks do nothing until a code exists. The
    // test also guards the dereference of app.sas below.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && known) {
        ctx.set_clipboard(*app.sas);
        app.toast("SAS скопирован");
    }
}

}  // namespace

// The drag area is submitted first so that the buttons and badge, added later, can lie over it.
// brand_header also draws the status text and window buttons through status_line.
void draw_title_bar(HostApp& app, UiContext& ctx, const WindowLayout& layout) {
    const Rect& bar = layout.title_bar;
    const Rect& drag = layout.drag_area;
    ImGui::SetCursorScreenPos(drag.min());
    ImGui::InvisibleButton("titlebar-drag", ImVec2(drag.width(), drag.height()));
    // The badge over the middle must still get its clicks.
    ImGui::SetItemAllowOverlap();
    // Has to run before any other item is submitted, since IsItemActive refers to the last one.
    // The threshold of 0 counts a press as a drag at once, without ImGui's usual minimum distance,
    // and the condition can hold for several frames.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) ctx.start_drag();
    brand_header(ctx, bar, app.viewer);
    sas_badge(app, ctx, bar);
}

}  // namespace parlowind::app
