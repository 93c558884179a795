/*
 * Computes the window's texts, meter values and rectangles, and draws its small widgets with Dear
 * ImGui. The functions of the first half depend on their arguments alone and need no ImGui
 * context; the widgets draw into the current ImGui window and so must run inside a frame. Fonts,
 * colours and style variables are pushed and popped in equal numbers. StateLook and Framed spread
 * that pairing over constructor and destructor, so they have to be scoped objects that end in
 * reverse order. Framed also shares a stack of right edges with available_width.
 */
#include "app/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <imgui_internal.h>

namespace parlowind::app {

// ---- Text ----

namespace {
// UTF-8 bytes of the form 10xxxxxx continue a character; counting the others counts code points.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// The limit is in characters, not bytes, and includes the ellipsis: "привет" with a limit of 4
// becomes "при…". Cutting at the start of a character keeps the UTF-8 whole.
std::string truncate_label(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (unsigned char c : text)
        if (!continuation(c)) ++chars;
    if (chars <= max_chars) return std::string(text);
    if (max_chars == 0) return {};
    // Byte offset of the start of character number max_chars - 1.
    std::size_t keep = max_chars - 1, seen = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continuation(static_cast<unsigned char>(text[i]))) continue;
        if (seen == keep) {
            cut = i;
            break;
        }
        ++seen;
    }
    return std::string(text.substr(0, cut)) + "…";
}

// Hours are not wrapped at a day: 3725 gives "01:02:05" and 360000 gives "100:00:00".
std::string live_time_text(uint64_t s) { return fmt::format("{:02}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60); }

// Wraps every 24 hours and applies no time zone: 90000000 ms is 25 hours and reads "01:00".
std::string chat_time_text(uint64_t ms) { return fmt::format("{:02}:{:02}", ms / 3600000 % 24, ms / 60000 % 60); }

std::string link_field_text(const std::optional<std::string>& room_url) {
    if (!room_url) return std::string(kLinkPlaceholder);
    auto at = room_url->find("/s/");
    if (at == std::string::npos) return std::string(kLinkPlaceholder);
    // The room id is the piece between the first "/s/" and the next one, if any.
    std::string_view rest = std::string_view(*room_url).substr(at + 3);
    // Without a second "/s/" find returns npos, and substr then keeps the whole rest. A tail of
    // "ab/s/cd" gives "/s/ab".
    return "/s/" + std::string(rest.substr(0, rest.find("/s/")));
}

// The measured size and frame rate are shown once telemetry has a nonzero width; before that the
// line falls back to in.fps and leaves the size out. The codec comes from telemetry as soon as
// there is any, and the bitrate is the same field in both forms.
std::string stream_summary_text(const SummaryInput& in) {
    if (in.has_telemetry && in.telemetry_width != 0)
        return fmt::format("{}×{} · {}fps · {} · {} Мбит/с", in.telemetry_width, in.telemetry_height,
                           std::max<uint32_t>(in.telemetry_fps, 1), in.telemetry_codec, in.bitrate_mbps);
    std::string codec = in.has_telemetry ? in.telemetry_codec : (in.av1 ? "AV1" : "H264");
    return fmt::format("{}fps · {} · {} Мбит/с", in.fps, codec, in.bitrate_mbps);
}

// Signs and separators vanish without a trace, so "-1.5" becomes "15".
std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

std::string trim_text(std::string_view text) {
    // Only these ASCII characters count as blank, so bytes of multi-byte characters are not cut
    // off. Text made of blanks alone ends up empty.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// ---- Numbers ----

float level_fraction(float level) {
    // Written as a negation so that NaN, which fails every ordering comparison, also gives 0.
    if (!(level > 0)) return 0;
    // A logarithmic scale over three decades: 0.001 maps to 0, 0.1 to about 0.67 and 1 to 1, with
    // the clamp holding anything outside.
    return std::clamp((std::log10(std::max(level, 0.0001f)) + 3.0f) / 3.0f, 0.0f, 1.0f);
}

// A segment lights only when its full sixth is reached: level 0.03 gives a fraction of about 0.49,
// which passes 1/6 and 2/6 but not 3/6, so two are lit.
int lit_segments(float level) {
    float c = level_fraction(level);
    int lit = 0;
    for (int i = 0; i < 6; ++i)
        if (c >= static_cast<float>(i + 1) / 6.0f) ++lit;
    return lit;
}

// Both alphas fade linearly to zero at age 6. At age 3 the factor is 0.5, giving 28 and 128 after
// rounding; a negative age counts as 0.
LaserAlpha laser_alpha(double age) {
    double q = std::clamp(1.0 - age / 6.0, 0.0, 1.0);
    auto a = [&](double k) { return static_cast<uint8_t>(std::lround(std::clamp(q * k, 0.0, 255.0))); };
    return LaserAlpha{a(55), a(255)};
}

// Takes the largest width that the height allows, then derives the height from it and centres the
// result. A 16:9 picture in a 400 by 400 area becomes 400 by 225, with 87.5 free above and below.
// Without a positive size there is no ratio, and the whole area is returned.
Rect fit_aspect(const Rect& area, float w, float h) {
    if (w <= 0 || h <= 0) return area;
    float aw = area.width(), ah = area.height();
    float fw = std::min(aw, ah * w / h);
    float fh = std::min(ah, fw * h / w);
    float x0 = area.cx() - fw / 2, y0 = area.cy() - fh / 2;
    return Rect{x0, y0, x0 + fw, y0 + fh};
}

// Rounds inwards, so 0.4 to 10.6 becomes 1 to 10. An area that holds no whole pixel comes back as
// a default Rect, not as an inverted one.
Rect whole_pixels_inside(const Rect& r) {
    Rect in{std::ceil(r.x0), std::ceil(r.y0), std::floor(r.x1), std::floor(r.y1)};
    if (in.x1 <= in.x0 || in.y1 <= in.y0) return Rect{};
    return in;
}

// The strips do not overlap, so translucent fills are not doubled at the corners: top and bottom
// span the full width, left and right only the height of the hole. For an outer square of 0 to 100
// and a hole from (20, 30) to (60, 100), the bottom strip is empty and dropped, leaving three.
std::vector<Rect> rects_around(const Rect& outer, const Rect& hole) {
    Rect h{std::max(hole.x0, outer.x0), std::max(hole.y0, outer.y0), std::min(hole.x1, outer.x1),
           std::min(hole.y1, outer.y1)};
    // A hole that misses the outer rectangle, or is empty, leaves the outer one in a single piece.
    if (h.x1 <= h.x0 || h.y1 <= h.y0) return {outer};
    std::vector<Rect> out;
    auto add = [&](Rect r) {
        if (r.x1 > r.x0 && r.y1 > r.y0) out.push_back(r);
    };
    add(Rect{outer.x0, outer.y0, outer.x1, h.y0});
    add(Rect{outer.x0, h.y1, outer.x1, outer.y1});
    add(Rect{outer.x0, h.y0, h.x0, h.y1});
    add(Rect{h.x1, h.y0, outer.x1, h.y1});
    return out;
}

std::optional<CropFractions> crop_from_percent(float x, float y, float w, float h) {
    // The size is settled first and the offset then gives way to it: x 80 with w 50 becomes offset
    // 0.5 and width 0.5, so the crop cannot run past the edge.
    float w2 = std::clamp(w / 100.0f, 0.05f, 1.0f);
    float h2 = std::clamp(h / 100.0f, 0.05f, 1.0f);
    float x2 = std::min(std::clamp(x / 100.0f, 0.0f, 0.95f), 1.0f - w2);
    float y2 = std::min(std::clamp(y / 100.0f, 0.0f, 0.95f), 1.0f - h2);
    // A crop that covers practically the whole picture is reported as no crop; the tolerances
    // absorb float rounding.
    if (x2 <= 0.001f && y2 <= 0.001f && w2 >= 0.999f && h2 >= 0.999f) return std::nullopt;
    return CropFractions{x2, y2, w2, h2};
}

// For 25 modules the step is 7.2 and the rounded size 8. Squares of the rounded size placed at
// each step overlap slightly instead of leaving gaps.
QrModuleSize qr_module_size(int n) {
    if (n <= 0) return {};
    float step = 180.0f / static_cast<float>(n);
    return QrModuleSize{step, std::ceil(step)};
}

// ---- Window layout ----

WindowLayout window_layout(const Rect& w, bool drawer_open) {
    WindowLayout l;
    // With the drawer closed this is 0: the drawer rectangle collapses onto the right edge and the
    // central area gets the full width.
    float d = drawer_open ? kDrawerWidth : 0;
    l.drawer_open = drawer_open;
    l.title_bar = Rect{w.x0, w.y0, w.x1, w.y0 + kTitleBarHeight};
    // The max keeps the area from inverting when the window is narrower than its buttons.
    l.drag_area = Rect{w.x0, w.y0, std::max(w.x0, w.x1 - kWindowButtonsWidth), w.y0 + kTitleBarHeight};
    l.central = Rect{w.x0, w.y0 + kTitleBarHeight, w.x1 - d, w.y1 - kBottomBarHeight};
    l.drawer = Rect{w.x1 - d, w.y0 + kTitleBarHeight, w.x1, w.y1 - kBottomBarHeight};
    l.bottom_bar = Rect{w.x0, w.y1 - kBottomBarHeight, w.x1, w.y1};
    // Inset by 14 at the sides and 36 high, from 47 to 11 above the lower edge.
    l.bottom_content = Rect{w.x0 + 14, w.y1 - 47, w.x1 - 14, w.y1 - 11};
    return l;
}

// Centres a badge for two texts of widths w1 and w2 in the bar; the 29 is room beyond the texts,
// and 6 stays free above and below.
Rect sas_badge_rect(const Rect& bar, float w1, float w2) {
    float w = w1 + w2 + 29;
    float h = bar.height() - 12;
    return Rect{bar.cx() - w / 2, bar.cy() - h / 2, bar.cx() + w / 2, bar.cy() + h / 2};
}

// ---- Widgets ----

void pixel_line(ImDrawList* dl, ImVec2 a, ImVec2 b, Rgba colour, float width) {
    // AddLine shifts both points by half a pixel itself; taking that off first makes the line lie
    // on the coordinates given.
    dl->AddLine(ImVec2(a.x - 0.5f, a.y - 0.5f), ImVec2(b.x - 0.5f, b.y - 0.5f), to_u32(colour), width);
}

ImVec2 text_size_in(FontFamily family, float size, std::string_view text) {
    // Measured at the size stored in the font rather than the one asked for, on a single line
    // without wrapping.
    ImFont* f = font(family, size);
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void label(std::string_view text, float size, Rgba colour, FontFamily family) {
    ImGui::PushFont(font(family, size));
    ImGui::PushStyleColor(ImGuiCol_Text, to_u32(colour));
    // Takes a range, so the text needs no terminator and a percent sign is not read as a format.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Refers to the last submitted item, so it must directly follow the widget it explains.
void hover_text(const char* text) {
    if (ImGui::IsItemHovered()) {
        ImGui::PushFont(font(FontFamily::Proportional, text_size::small));
        ImGui::SetTooltip("%s", text);
        ImGui::PopFont();
    }
}

bool styled_button(const char* text, const ButtonLook& look) {
    ImGui::PushFont(font(FontFamily::Proportional, look.text_size));
    ImGui::PushStyleColor(ImGuiCol_Text, to_u32(look.text));
    // All three button states get the same fill; the only hover change is the overlay painted
    // after the button.
    ImGui::PushStyleColor(ImGuiCol_Button, to_u32(look.fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_u32(look.fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_u32(look.fill));
    ImGui::PushStyleColor(ImGuiCol_Border, to_u32(look.border));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, look.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    bool clicked = ImGui::Button(text, look.size);
    // Hovering lifts the fill a little, as every other button does.
    if (ImGui::IsItemHovered() && !ImGui::IsItemActive()) {
        ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRectFilled(a, b, IM_COL32(255, 255, 255, 10), look.rounding);
    }
    // The counts must match the pushes above, or the style leaks into later widgets.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    ImGui::PopFont();
    return clicked;
}

// Must be created just before its widget, with the same label and under the same ID stack, because
// the id is hashed from both. It has to outlive the widget call, as the colours are popped in the
// destructor.
StateLook::StateLook(const char* widget_label) {
    const ImGuiID id = ImGui::GetID(widget_label);
    // Being active wins over being hovered, so a field in use keeps the accent look under the
    // pointer.
    if (ImGui::GetActiveID() == id) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, to_u32(palette::accent_fill));
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, to_u32(palette::accent_fill));
        ImGui::PushStyleColor(ImGuiCol_Border, to_u32(palette::accent));
        colours_ = 3;
    } else if (ImGui::GetHoveredID() == id) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, to_u32(palette::hover_fill));
        ImGui::PushStyleColor(ImGuiCol_Border, to_u32(palette::hover_border));
        colours_ = 2;
    }
}

// The count is the number of colours the constructor pushed for the branch it took.
StateLook::~StateLook() { ImGui::PopStyleColor(colours_); }

namespace {
std::string utf8_of(const ImWchar* begin, const ImWchar* end) {
    // A 16-bit unit needs at most three UTF-8 bytes; the extra byte is for the terminator
    // ImTextStrToUtf8 writes, which the resize drops.
    std::string out(static_cast<std::size_t>(end - begin) * 3 + 1, '\0');
    int n = ImTextStrToUtf8(out.data(), static_cast<int>(out.size()), begin, end);
    out.resize(static_cast<std::size_t>(n));
    return out;
}
}  // namespace

// Paints over the selection of the input field just submitted: an accent rectangle hides the
// toolkit's version, then the text is drawn again in black. Call it right after the field while
// its font and padding are still in force, since both are read back from the current state.
void paint_text_selection() {
    const ImGuiID id = ImGui::GetItemID();
    if (id == 0 || ImGui::GetActiveID() != id) return;
    const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    // The buffer must hold all CurLenW characters, because the code below reads that far.
    if (!state || !state->HasSelection() || state->TextW.Size < state->CurLenW) return;
    const int len = state->CurLenW;
    // Selecting leftwards leaves the start after the end, hence the min and max; the clamp keeps
    // both inside the text.
    const int from = std::clamp(std::min(state->Stb.select_start, state->Stb.select_end), 0, len);
    const int to = std::clamp(std::max(state->Stb.select_start, state->Stb.select_end), 0, len);
    const ImWchar* text = state->TextW.Data;
    // Where the toolkit draws the text: inside the frame's padding, scrolled sideways.
    ImFont* f = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const ImVec2 frame_min = ImGui::GetItemRectMin(), frame_max = ImGui::GetItemRectMax();
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    const ImVec2 origin(frame_min.x + pad.x - state->ScrollX, frame_min.y + pad.y);
    auto width_of = [&](int n) {
        std::string s = utf8_of(text, text + n);
        return f->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
    };
    // The toolkit's selection reaches a pixel above the line and two below.
    const ImVec4 clip(std::max(origin.x + width_of(from), frame_min.x), std::max(origin.y - 1, frame_min.y),
                      std::min(origin.x + width_of(to), frame_max.x), std::min(origin.y + size + 2, frame_max.y));
    // Nothing is left to paint when the selection is scrolled out of the frame.
    if (clip.z <= clip.x || clip.w <= clip.y) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w), to_u32(palette::accent));
    const std::string all = utf8_of(text, text + len);
    // The whole text is drawn from its origin and cut by the clip, so the glyphs land exactly on
    // those beneath, even where the selection edge meets a letter.
    dl->AddText(f, size, origin, to_u32(palette::black), all.data(), all.data() + all.size(), 0.0f, &clip);
}

bool paint_button(const char* text, bool active) {
    ButtonLook look;
    look.text = active ? palette::accent : palette::text;
    look.fill = active ? palette::accent_fill : palette::field;
    look.border = active ? rgb(0x3C4E78) : palette::border;
    look.rounding = 9;
    look.text_size = 11.5f;
    // Width 0 lets the button fit its label; only the height is fixed.
    look.size = ImVec2(0, 30);
    return styled_button(text, look);
}

bool frameless_button(const char* text, float size, Rgba colour) {
    ImGui::PushFont(font(FontFamily::Proportional, size));
    ImGui::PushStyleColor(ImGuiCol_Text, to_u32(colour));
    // Transparent at rest, so only the text shows until the pointer is over it.
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_u32(palette::hover_fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_u32(palette::accent_fill));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
    bool clicked = ImGui::Button(text);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    return clicked;
}

void level_meter(float level) {
    const ImVec2 size(40, 16);
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Reserves the space and gives the meter something to hover; its click result is not used. The
    // id is fixed, so two meters need different ID scopes.
    ImGui::InvisibleButton("##level-meter", size, ImGuiButtonFlags_None);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + size.x, p.y + size.y);
    dl->AddRectFilled(p, q, to_u32(rgb(0x08080A)), 5);
    dl->AddRect(p, q, to_u32(palette::border), 5, 0, 1.0f);
    int lit = lit_segments(level);
    // Each segment is 4 wide with a gap of 2: the first starts at 3 and the last ends at 37,
    // leaving 3 free on either side of the 40.
    float seg = (size.x - 16) / 6.0f;
    for (int i = 0; i < 6; ++i) {
        float x = p.x + 3 + static_cast<float>(i) * (seg + 2);
        dl->AddRectFilled(ImVec2(x, p.y + 3), ImVec2(x + seg, q.y - 3), to_u32(i < lit ? palette::green : rgb(0x22222A)),
                          1);
    }
    hover_text("Уровень захватываемого звука");
}

// Only draws, without adding an item, so the layout cursor stays put. The box grows with the text,
// and a dot shifts the text right by 12.
void paint_preview_overlay(ImDrawList* dl, ImVec2 pos, std::string_view text, std::optional<Rgba> dot) {
    ImFont* f = font(FontFamily::Monospace, 10.5f);
    ImVec2 ts = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
    float d = dot ? 12.0f : 0.0f;
    ImVec2 end(pos.x + ts.x + d + 16, pos.y + ts.y + 10);
    dl->AddRectFilled(pos, end, to_u32(unpremultiply(Rgba{8, 8, 10, 215})), 7);
    dl->AddRect(pos, end, to_u32(unpremultiply(Rgba{24, 24, 24, 24})), 7, 0, 1.0f);
    float cy = (pos.y + end.y) / 2;
    if (dot) dl->AddCircleFilled(ImVec2(pos.x + 11, cy), 3, to_u32(*dot), 16);
    dl->AddText(f, f->FontSize, ImVec2(pos.x + 8 + d, cy - ts.y / 2), to_u32(palette::text), text.data(),
                text.data() + text.size());
}

namespace {
// Inner right edges (screen x) of the open frames of fixed width, innermost last.
std::vector<float> g_frame_right;
}  // namespace

// ImGui's own figure knows nothing of a Framed box, so inside one of fixed width the distance to
// its inner right edge is a second limit. Both that edge and the cursor are in screen coordinates.
float available_width() {
    float avail = ImGui::GetContentRegionAvail().x;
    if (g_frame_right.empty()) return avail;
    return std::min(avail, g_frame_right.back() - ImGui::GetCursorScreenPos().x);
}

// The size of the box is known only after its contents, yet its fill must lie beneath them. The
// contents therefore go to channel 1, and the destructor paints the box into channel 0 before
// merging.
Framed::Framed(const char* id, Rgba fill, Rgba border, float rounding, ImVec2 margin, float width)
    : dl_(ImGui::GetWindowDrawList()), margin_(margin), width_(width), fill_(fill), border_(border), rounding_(rounding) {
    ImGui::PushID(id);
    splitter_.Split(dl_, 2);
    splitter_.SetCurrentChannel(dl_, 1);
    start_ = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start_.x + margin.x, start_.y + margin.y));
    ImGui::BeginGroup();
    if (width_ > 0) {
        // The wrap position is local to the window while the stored edge is in screen coordinates,
        // but both mean the same line: with width 300 and margin 12 it lies 276 right of the
        // content start.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width_ - 2 * margin.x);
        g_frame_right.push_back(start_.x + width_ - margin.x);
    }
}

Framed::~Framed() {
    if (width_ > 0) {
        ImGui::PopTextWrapPos();
        g_frame_right.pop_back();
    }
    ImGui::EndGroup();
    // EndGroup made the contents one item, so this is their lower right corner.
    ImVec2 inner_max = ImGui::GetItemRectMax();
    float right = width_ > 0 ? start_.x + width_ : inner_max.x + margin_.x;
    ImVec2 end(right, inner_max.y + margin_.y);
    splitter_.SetCurrentChannel(dl_, 0);
    dl_->AddRectFilled(start_, end, to_u32(fill_), rounding_);
    dl_->AddRect(start_, end, to_u32(border_), rounding_, 0, 1.0f);
    splitter_.Merge(dl_);
    // The frame takes its place in the layout as one item.
    ImGui::SetCursorScreenPos(start_);
    // Covers the margins as well, so following widgets start below the border, not below the
    // contents.
    ImGui::Dummy(ImVec2(end.x - start_.x, end.y - start_.y));
    ImGui::PopID();
}

}  // namespace parlowind::app
