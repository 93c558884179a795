#pragma once
// Small pieces the window is drawn from: text and layout arithmetic as plain functions
// (tested on their own), and the few custom widgets several regions share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/fonts.hpp"
#include "app/theme.hpp"

namespace parlowind::app {

// ---- Text ----

// The text unchanged when it has at most `max_chars` characters, else its first
// max_chars - 1 characters and "…". Characters are Unicode scalar values of the UTF-8 text.
std::string truncate_label(std::string_view text, std::size_t max_chars);

// "HH:MM:SS" of a broadcast's running time; hours are not wrapped at 24.
std::string live_time_text(uint64_t elapsed_seconds);
// "HH:MM" of a Unix time in milliseconds, the time of day in UTC.
std::string chat_time_text(uint64_t unix_ms);
// The link field's text: "/s/{room}" from a viewer link, or the placeholder.
std::string link_field_text(const std::optional<std::string>& room_url);
inline constexpr std::string_view kLinkPlaceholder = "ссылка появится после старта";

// The stream summary next to the source choice (before it is cut to 44 characters).
struct SummaryInput {
    bool has_telemetry = false;
    std::string telemetry_codec;
    uint32_t telemetry_fps = 0, telemetry_width = 0, telemetry_height = 0;
    uint32_t fps = 0, bitrate_mbps = 0;
    bool av1 = false;
};
std::string stream_summary_text(const SummaryInput& in);

// Keeps only the ASCII digits of a PIN draft.
std::string digits_only(std::string_view text);
// Leading and trailing white space removed.
std::string trim_text(std::string_view text);

// ---- Numbers ----

// Level meter: the fill fraction of a linear level (−60 dB at 0, 0 dB at 1) and the number
// of its six segments that are lit.
float level_fraction(float level);
int lit_segments(float level);

// Alphas of one pointer-trail point of the given age: the disc and the ring.
struct LaserAlpha {
    uint8_t disc = 0, ring = 0;
};
LaserAlpha laser_alpha(double age_seconds);

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float width() const { return x1 - x0; }
    float height() const { return y1 - y0; }
    float cx() const { return (x0 + x1) / 2; }
    float cy() const { return (y0 + y1) / 2; }
    Rect shrink(float d) const { return Rect{x0 + d, y0 + d, x1 - d, y1 - d}; }
    ImVec2 min() const { return ImVec2(x0, y0); }
    ImVec2 max() const { return ImVec2(x1, y1); }
    bool operator==(const Rect&) const = default;
};
// The largest rectangle of aspect w:h centred in `area`; the area itself when either side is 0.
Rect fit_aspect(const Rect& area, float w, float h);

// The whole pixels a rectangle surely covers: its sides rounded inwards (an empty rectangle
// when nothing is left).
Rect whole_pixels_inside(const Rect& r);
// `outer` less `hole`, as the non-empty ones of the bands above and below the hole and the
// pieces left and right of it; `outer` alone when the hole misses it or is empty.
std::vector<Rect> rects_around(const Rect& outer, const Rect& hole);

// Capture area from the four percentage fields (x, y, w, h): fractions kept inside the
// source, none when they cover the whole source.
struct CropFractions {
    float x = 0, y = 0, w = 1, h = 1;
    bool operator==(const CropFractions&) const = default;
};
std::optional<CropFractions> crop_from_percent(float x, float y, float w, float h);

// Side of one QR module and the size it is drawn at, for a code n modules wide in a 180 px field.
struct QrModuleSize {
    float step = 0;
    float side = 0;
};
QrModuleSize qr_module_size(int modules_per_side);

// ---- Window layout ----

inline constexpr float kTitleBarHeight = 40;
inline constexpr float kBottomBarHeight = 58;
inline constexpr float kDrawerWidth = 372;
inline constexpr float kWindowButtonsWidth = 132;  // the title bar's right end that does not drag

// Where the regions of a window of the given rectangle lie.
struct WindowLayout {
    Rect title_bar, drag_area, central, drawer, bottom_bar, bottom_content;
    bool drawer_open = false;
};
WindowLayout window_layout(const Rect& window, bool drawer_open);

// The badge in the middle of the title bar: its rectangle for the two text widths.
Rect sas_badge_rect(const Rect& title_bar, float sas_label_width, float code_width);

// ---- Widgets ----

// A line between two points in window coordinates, where a pixel's centre lies at +0.5 (a
// 1 px line at y = 39.5 fills row 39 alone). The toolkit's own line adds half a pixel to
// both ends; this takes it off again.
void pixel_line(ImDrawList* dl, ImVec2 a, ImVec2 b, Rgba colour, float width);

ImVec2 text_size_in(FontFamily family, float size, std::string_view text);
// Text in a font, colour and size at the cursor.
void label(std::string_view text, float size, Rgba colour, FontFamily family = FontFamily::Proportional);
void hover_text(const char* text);

// Around a frame widget (text field, drag value, slider, choice, check box) of the given
// label: the theme's look of its state, which the toolkit knows from the previous frame.
// Hovered: fill #19191F, border #2D2D36; active (focused, pressed, dragged): fill #1A2134,
// border #7C9EFF. The toolkit draws one border colour in every state, and a text field in its
// idle fill even while it has the keyboard.
class StateLook {
public:
    explicit StateLook(const char* widget_label);
    ~StateLook();
    StateLook(const StateLook&) = delete;
    StateLook& operator=(const StateLook&) = delete;

private:
    int colours_ = 0;
};

// Right after a text field (or a drag value being typed into): its selected text in #000000
// on #7C9EFF. The toolkit draws a selection under the text in the text's own colour.
void paint_text_selection();

// The rounded text button of the bottom bar and the drawer tabs; true when clicked.
bool paint_button(const char* text, bool active);

// A button with its own colours: text, fill, border, rounding and text size.
struct ButtonLook {
    Rgba text = palette::text;
    Rgba fill = palette::field;
    Rgba border = palette::border;
    float rounding = 9;
    float text_size = text_size::button;
    ImVec2 size{0, 0};
};
bool styled_button(const char* text, const ButtonLook& look);
// A button without a frame (a text link).
bool frameless_button(const char* text, float size, Rgba colour = palette::text_dim);

// The six-segment level meter, 40 x 16.
void level_meter(float level);

// One badge over the preview: dark rounded box, optional dot, monospace text.
void paint_preview_overlay(ImDrawList* dl, ImVec2 pos, std::string_view text, std::optional<Rgba> dot);

// Width left on the current row: up to the inner edge of the innermost frame of fixed width,
// else up to the window's content edge.
float available_width();

// A framed group: Begin/End around content with a border, fill, rounding and margins.
class Framed {
public:
    Framed(const char* id, Rgba fill, Rgba border, float rounding, ImVec2 margin, float width = 0);
    ~Framed();
    Framed(const Framed&) = delete;
    Framed& operator=(const Framed&) = delete;

private:
    ImDrawList* dl_;
    ImDrawListSplitter splitter_;
    ImVec2 start_;
    ImVec2 margin_;
    float width_;
    Rgba fill_, border_;
    float rounding_;
};

}  // namespace parlowind::app
