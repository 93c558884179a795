#pragma once
// The host window's palette and theme. Colours are kept as straight-alpha bytes, which is
// what the toolkit draws with; the few colours the design gives premultiplied go through
// unpremultiply() first.

#include <array>
#include <cstdint>

#include <imgui.h>

namespace parlowind::app {

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

constexpr Rgba rgb(uint32_t hex) {
    return Rgba{static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), 255};
}

// Straight-alpha colour from a premultiplied one: each channel divided by alpha (rounded,
// at most 255). Fully transparent stays all zero.
Rgba unpremultiply(Rgba premultiplied);
// Premultiplied colour from a straight one: each channel scaled by alpha / 255 (rounded).
Rgba premultiply(Rgba straight);
// A premultiplied colour with all four channels scaled by `factor` (0..1), each rounded and
// kept in 0..255: how a fading overlay dims its colours.
Rgba scale_premultiplied(Rgba premultiplied, float factor);
// The toolkit's packed colour.
ImU32 to_u32(Rgba straight);
ImVec4 to_vec4(Rgba straight);

namespace palette {
inline constexpr Rgba background = rgb(0x000000);
inline constexpr Rgba chrome = rgb(0x070709);      // title bar, drawer, bottom bar
inline constexpr Rgba border = rgb(0x1E1E24);
inline constexpr Rgba field = rgb(0x121216);       // fields and inactive buttons
inline constexpr Rgba floating = rgb(0x0A0A0C);    // floating windows
inline constexpr Rgba text = rgb(0xF4F4F6);
inline constexpr Rgba text_dim = rgb(0x8E8E9A);
inline constexpr Rgba text_faint = rgb(0x5A5A66);
inline constexpr Rgba accent = rgb(0x7C9EFF);
inline constexpr Rgba accent_fill = rgb(0x1A2134);
inline constexpr Rgba live = rgb(0xF87171);
inline constexpr Rgba green = rgb(0x34D399);
inline constexpr Rgba hover_fill = rgb(0x19191F);
inline constexpr Rgba hover_border = rgb(0x2D2D36);
inline constexpr Rgba black = rgb(0x000000);
inline constexpr Rgba white = rgb(0xFFFFFF);
}  // namespace palette

// Text sizes of the theme's named styles.
namespace text_size {
inline constexpr float heading = 17.0f;
inline constexpr float body = 13.0f;
inline constexpr float button = 12.5f;
inline constexpr float small = 11.0f;
inline constexpr float monospace = 11.5f;
}  // namespace text_size

// The dark theme written into one style.
void style_theme(ImGuiStyle& style);
// The theme on the current context. The toolkit keeps a single style, so the desktop's
// light or dark preference cannot change the look.
void apply_theme();

// Colour under the drawing (every frame paints the window opaque over it).
std::array<float, 4> clear_color();

}  // namespace parlowind::app
