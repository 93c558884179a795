/*
 * Converts colours between straight and premultiplied alpha and to ImGui's formats, and fills an
 * ImGui style from the palette. The conversions share clamp_byte, so they round and limit alike.
 * apply_theme is the entry for the live context, while style_theme works on whichever style it is
 * given.
 */
#include "app/theme.hpp"

#include <algorithm>
#include <cmath>

namespace parlowind::app {

namespace {
// Rounds and limits while still a long, since narrowing first would wrap 256 to 0.
uint8_t clamp_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
}  // namespace

Rgba unpremultiply(Rgba p) {
    // Also keeps the division below away from zero.
    if (p.a == 0) return Rgba{0, 0, 0, 0};
    // For example, 64 at alpha 128 gives 127.5, rounded to 128. A channel larger than its alpha
    // would pass 255 and is capped.
    auto un = [&](uint8_t c) { return clamp_byte(static_cast<float>(c) * 255.0f / static_cast<float>(p.a)); };
    return Rgba{un(p.r), un(p.g), un(p.b), p.a};
}

Rgba premultiply(Rgba s) {
    // 128 at alpha 128 gives 64.25, stored as 64. Rounding loses detail, so a round trip need not
    // return the same bytes.
    auto pre = [&](uint8_t c) { return clamp_byte(static_cast<float>(c) * static_cast<float>(s.a) / 255.0f); };
    return Rgba{pre(s.r), pre(s.g), pre(s.b), s.a};
}

Rgba scale_premultiplied(Rgba p, float factor) {
    // Alpha is scaled with the colour channels, which keeps the result premultiplied: 100 at alpha
    // 200 with factor 0.5 becomes 50 at alpha 100.
    auto sc = [&](uint8_t c) { return clamp_byte(static_cast<float>(c) * factor); };
    return Rgba{sc(p.r), sc(p.g), sc(p.b), sc(p.a)};
}

ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

ImVec4 to_vec4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

void style_theme(ImGuiStyle& style) {
    // Must come first: it writes the whole colour table, so it would undo the palette entries set
    // below. Colours not listed here keep ImGui's dark values.
    ImGui::StyleColorsDark(&style);
    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(10, 6);  // the buttons' inner padding
    style.WindowRounding = 14;
    style.ChildRounding = 9;
    style.PopupRounding = 9;
    style.FrameRounding = 9;
    style.GrabRounding = 9;
    style.FrameBorderSize = 1;
    style.WindowBorderSize = 1;
    style.PopupBorderSize = 1;
    style.ChildBorderSize = 0;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = to_vec4(palette::text);
    c[ImGuiCol_WindowBg] = to_vec4(palette::background);  // the panel fill
    // Fully transparent, so child areas show the window fill behind them.
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = to_vec4(palette::floating);
    c[ImGuiCol_Border] = to_vec4(palette::border);
    c[ImGuiCol_Separator] = to_vec4(palette::border);
    // Idle, hovered and active widgets.
    c[ImGuiCol_FrameBg] = to_vec4(palette::field);
    c[ImGuiCol_FrameBgHovered] = to_vec4(palette::hover_fill);
    c[ImGuiCol_FrameBgActive] = to_vec4(palette::accent_fill);
    c[ImGuiCol_Button] = to_vec4(palette::field);
    c[ImGuiCol_ButtonHovered] = to_vec4(palette::hover_fill);
    c[ImGuiCol_ButtonActive] = to_vec4(palette::accent_fill);
    c[ImGuiCol_Header] = to_vec4(palette::accent);  // the selection fill
    c[ImGuiCol_HeaderHovered] = to_vec4(palette::hover_fill);
    c[ImGuiCol_HeaderActive] = to_vec4(palette::accent_fill);
    c[ImGuiCol_CheckMark] = to_vec4(palette::accent);
    c[ImGuiCol_SliderGrab] = to_vec4(palette::accent);
    c[ImGuiCol_SliderGrabActive] = to_vec4(palette::accent);
    c[ImGuiCol_NavHighlight] = to_vec4(palette::accent);
    c[ImGuiCol_TitleBg] = to_vec4(palette::floating);
    c[ImGuiCol_TitleBgActive] = to_vec4(palette::floating);
    c[ImGuiCol_TitleBgCollapsed] = to_vec4(palette::floating);
    c[ImGuiCol_TextDisabled] = to_vec4(palette::text_faint);
    // The selection fill; text fields draw their selected text over it in black.
    c[ImGuiCol_TextSelectedBg] = to_vec4(palette::accent);
}

// Needs a current ImGui context, because GetStyle returns that context's style.
void apply_theme() { style_theme(ImGui::GetStyle()); }

std::array<float, 4> clear_color() { return {8 / 255.0f, 8 / 255.0f, 8 / 255.0f, 180 / 255.0f}; }

}  // namespace parlowind::app
