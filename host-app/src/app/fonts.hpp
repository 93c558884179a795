#pragma once
// The window's two font families, baked once at every size the window uses. Each family is
// the desktop's own sans or monospace font (found through fontconfig) with the toolkit's
// built-in font behind it; without a usable system font the built-in one serves alone.

#include <filesystem>
#include <optional>
#include <string>

#include <imgui.h>

namespace parlowind::app {

enum class FontFamily { Proportional, Monospace };

// Every size the window draws text at: the em of the font (its line height, the toolkit's
// ImFont::FontSize, is a little larger).
inline constexpr float kFontSizes[] = {9.0f, 9.5f, 10.0f, 10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 15.0f, 17.0f};

// The font file that fontconfig picks for a generic family ("sans-serif", "monospace"),
// when it is a TrueType or OpenType file the toolkit can read; none otherwise.
std::optional<std::filesystem::path> find_system_font(const std::string& generic_family);

struct FontFiles {
    std::optional<std::filesystem::path> proportional;
    std::optional<std::filesystem::path> monospace;
};
FontFiles system_font_files();

// The characters the texts use: Latin, Cyrillic and the few extra symbols (— … → · « » ×).
const ImWchar* glyph_ranges();

// Registers both families at every size with the current context's font atlas, makes the
// 13 px proportional font the default and applies the theme. A file that is missing or
// unreadable is skipped without a message.
void install_font_files(const FontFiles& files);

// The baked font of a family nearest to `size`; the default font before install_fonts.
ImFont* font(FontFamily family, float size);
// Whether a family was loaded from a system file (rather than the built-in font alone).
bool family_from_file(FontFamily family);

}  // namespace parlowind::app
