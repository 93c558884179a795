#include "app/fonts.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <stb_truetype.h>

#include "app/theme.hpp"

namespace parlowind::app {

namespace {

constexpr std::size_t kSizeCount = std::size(kFontSizes);

struct Baked {
    std::array<ImFont*, kSizeCount> fonts{};
    bool from_file = false;
};
// Fonts belong to the atlas of the one window; these are plain look-ups into it.
Baked g_proportional, g_monospace;

Baked& baked(FontFamily f) { return f == FontFamily::Proportional ? g_proportional : g_monospace; }

bool readable_font_file(const std::vector<char>& bytes) {
    if (bytes.size() < 12) return false;
    static const char* const kMagic[] = {"\x00\x01\x00\x00", "true", "OTTO"};
    for (const char* m : kMagic)
        if (std::memcmp(bytes.data(), m, 4) == 0) return true;
    return false;
}

std::optional<std::vector<char>> read_font(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return std::nullopt;
    if (!readable_font_file(bytes)) return std::nullopt;
    return bytes;
}

// The toolkit sizes a font by its line height (ascent - descent); the window's sizes are em
// sizes. The ratio of the two for a font file; 1 when the file cannot be read as a font.
float line_height_per_em(const std::vector<char>& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int offset = stbtt_GetFontOffsetForIndex(data, 0);
    stbtt_fontinfo info;
    if (offset < 0 || !stbtt_InitFont(&info, data, offset)) return 1.0f;
    float per_height = stbtt_ScaleForPixelHeight(&info, 1.0f);
    if (!(per_height > 0)) return 1.0f;
    return stbtt_ScaleForMappingEmToPixels(&info, 1.0f) / per_height;
}

void bake_family(ImFontAtlas& atlas, Baked& out, const std::optional<std::vector<char>>& bytes, bool proportional) {
    out.from_file = bytes.has_value();
    const float per_em = bytes ? line_height_per_em(*bytes) : 1.0f;
    for (std::size_t i = 0; i < kSizeCount; ++i) {
        float size = kFontSizes[i];
        ImFontConfig cfg;
        cfg.SizePixels = size * per_em;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        cfg.PixelSnapH = !proportional;
        std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1fpx", proportional ? "sans" : "mono", size);
        ImFont* f = nullptr;
        if (bytes) {
            // The atlas owns and frees the copy it is given.
            void* copy = IM_ALLOC(bytes->size());
            std::memcpy(copy, bytes->data(), bytes->size());
            f = atlas.AddFontFromMemoryTTF(copy, static_cast<int>(bytes->size()), cfg.SizePixels, &cfg, glyph_ranges());
            // The built-in font fills in whatever the system font lacks.
            ImFontConfig behind;
            behind.SizePixels = size;
            behind.MergeMode = true;
            atlas.AddFontDefault(&behind);
        } else {
            f = atlas.AddFontDefault(&cfg);
        }
        out.fonts[i] = f;
    }
}

}  // namespace

std::optional<std::filesystem::path> find_system_font(const std::string& generic_family) {
    if (!FcInit()) return std::nullopt;
    std::optional<std::filesystem::path> found;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(generic_family.c_str()));
    if (!pattern) return std::nullopt;
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match) {
        FcChar8* file = nullptr;
        int index = 0;
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        // Collections (several faces in one file) are left to the built-in font.
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file && index == 0) {
            std::filesystem::path p(reinterpret_cast<const char*>(file));
            std::ifstream in(p, std::ios::binary);
            std::vector<char> head(12);
            if (in.read(head.data(), 12) && readable_font_file(head)) found = p;
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return found;
}

FontFiles system_font_files() { return FontFiles{find_system_font("sans-serif"), find_system_font("monospace")}; }

const ImWchar* glyph_ranges() {
    static const ImWchar ranges[] = {
        0x0020, 0x00FF,  // Basic Latin and Latin-1 (« » · ×)
        0x0400, 0x052F,  // Cyrillic and its supplement
        0x2010, 0x2027,  // dashes, quotes, the ellipsis
        0x2190, 0x2193,  // arrows
        0x2116, 0x2116,  // numero sign
        0,
    };
    return ranges;
}

void install_font_files(const FontFiles& files) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    auto sans = read_font(files.proportional);
    auto mono = read_font(files.monospace);
    bake_family(atlas, g_proportional, sans, true);
    bake_family(atlas, g_monospace, mono, false);
    ImGui::GetIO().FontDefault = font(FontFamily::Proportional, text_size::body);
    atlas.Build();
    // A line of text is a whole number of pixels high, so that rows of text, the frames round
    // them and windows sized by them keep their edges on pixel boundaries. Glyphs are drawn at
    // the size they were baked at (the toolkit scales them only when asked for another size).
    for (Baked* b : {&g_proportional, &g_monospace})
        for (ImFont* f : b->fonts)
            if (f) f->FontSize = std::round(f->FontSize);
    apply_theme();
}

ImFont* font(FontFamily family, float size) {
    const Baked& b = baked(family);
    std::size_t best = 0;
    for (std::size_t i = 1; i < kSizeCount; ++i)
        if (std::fabs(kFontSizes[i] - size) < std::fabs(kFontSizes[best] - size)) best = i;
    if (!b.fonts[best]) return ImGui::GetFont();
    return b.fonts[best];
}

bool family_from_file(FontFamily family) { return baked(family).from_file; }

}  // namespace parlowind::app
