/*
 * Checks which font files the system lookup yields, how they are baked at each size, and what is
 * drawn when a file cannot be used. A test hands a FontFiles to FontContext, then asks font() and
 * family_from_file() about the result. Neither takes a context argument, so the FontContext has to
 * stay alive during those queries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <stb/stb_truetype.h>

#include "app/fonts.hpp"

namespace parlowind::app {
namespace {

// One toolkit context for a test, with the fonts of the given files baked into it.
class FontContext {
public:
    // The context comes first because ImGui keeps its fonts in the current context. CreateContext
    // makes the new one current only if there is none, so two of these must not overlap.
    explicit FontContext(const FontFiles& files) {
        ctx_ = ImGui::CreateContext();
        install_font_files(files);
    }
    ~FontContext() { ImGui::DestroyContext(ctx_); }
    FontContext(const FontContext&) = delete;
    FontContext& operator=(const FontContext&) = delete;

private:
    ImGuiContext* ctx_;
};

// The NoFallback lookup returns null for a missing character, where FindGlyph would hand back the
// replacement glyph and hide the gap.
bool has_glyph(FontFamily family, float size, ImWchar c) { return font(family, size)->FindGlyphNoFallback(c) != nullptr; }

TEST(Fonts, SystemSansAndMonospaceComeFromFontconfig) {
    auto files = system_font_files();
    ASSERT_TRUE(files.proportional.has_value());
    ASSERT_TRUE(files.monospace.has_value());
    EXPECT_TRUE(std::filesystem::exists(*files.proportional));
    EXPECT_TRUE(std::filesystem::exists(*files.monospace));
    EXPECT_NE(*files.proportional, *files.monospace);
}

TEST(Fonts, EverySizeHasCyrillicAndTheExtraSymbols) {
    FontContext ctx(system_font_files());
    for (FontFamily family : {FontFamily::Proportional, FontFamily::Monospace}) {
        // Without this check the built-in font could stand in for a file and the failure would
        // only show up later as missing glyphs.
        EXPECT_TRUE(family_from_file(family));
        for (float size : kFontSizes) {
            ImFont* f = font(family, size);
            ASSERT_NE(f, nullptr);
            for (ImWchar c : {ImWchar(u'Ж'), ImWchar(u'ё'), ImWchar(u'—'), ImWchar(u'…'), ImWchar(u'→'),
                              ImWchar(u'·'), ImWchar(u'«'), ImWchar(u'×'), ImWchar('A')})
                EXPECT_TRUE(has_glyph(family, size, c)) << static_cast<int>(c) << " at " << size;
        }
    }
    EXPECT_EQ(ImGui::GetIO().FontDefault, font(FontFamily::Proportional, 13));
    // The nearest baked size serves an in-between request.
    EXPECT_EQ(font(FontFamily::Monospace, 11.4f), font(FontFamily::Monospace, 11.5f));
}

// Each size is the font's em, as sizes of type are: a glyph's advance is its advance in font
// units scaled by size / units per em.
TEST(Fonts, EverySizeIsTheEmOfItsFont) {
    auto files = system_font_files();
    FontContext ctx(files);
    struct Case {
        FontFamily family;
        std::optional<std::filesystem::path> file;
        bool snapped;  // the monospace family's advances are whole pixels
    } cases[] = {{FontFamily::Proportional, files.proportional, false}, {FontFamily::Monospace, files.monospace, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(c.file.has_value());
        std::ifstream in(*c.file, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        stbtt_fontinfo info;
        // stb_truetype keeps a pointer into the data instead of copying it, so bytes must outlive
        // info. Offset lookup by index 0 also accepts a font collection and takes its first font.
        ASSERT_TRUE(stbtt_InitFont(&info, bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0)));
        int advance = 0, bearing = 0;
        stbtt_GetCodepointHMetrics(&info, 'H', &advance, &bearing);
        for (float size : kFontSizes) {
            // With 2000 units per em, an advance of 1500 at size 13 should come out as 1500 * 13 /
            // 2000 = 9.75 pixels. Snapping to whole pixels makes that 10, which is why the
            // monospace tolerance is half a pixel.
            float want = static_cast<float>(advance) * stbtt_ScaleForMappingEmToPixels(&info, size);
            const ImFontGlyph* g = font(c.family, size)->FindGlyphNoFallback('H');
            ASSERT_NE(g, nullptr);
            EXPECT_NEAR(g->AdvanceX, want, c.snapped ? 0.5f : 0.01f) << "size " << size;
        }
    }
}

TEST(Fonts, MissingFilesFallBackToTheBuiltInFontPerFamily) {
    auto system = system_font_files();
    struct Case {
        FontFiles files;
        bool sans, mono;
    } cases[] = {
        {FontFiles{std::nullopt, std::nullopt}, false, false},
        {FontFiles{std::filesystem::path("/nonexistent/sans.ttf"), system.monospace}, false, true},
        {FontFiles{system.proportional, std::filesystem::path("/etc/hostname")}, true, false},  // not a font
    };
    for (const auto& c : cases) {
        // Built inside the loop so that each case's context is destroyed before the next one is
        // created.
        FontContext ctx(c.files);
        EXPECT_EQ(family_from_file(FontFamily::Proportional), c.sans);
        EXPECT_EQ(family_from_file(FontFamily::Monospace), c.mono);
        // The built-in font still draws Latin text at every size.
        EXPECT_TRUE(has_glyph(FontFamily::Proportional, 13, 'A'));
        EXPECT_TRUE(has_glyph(FontFamily::Monospace, 11.5f, 'A'));
        // The built-in font has no Cyrillic, so this letter shows which font really serves the
        // family, independently of what family_from_file reports.
        EXPECT_EQ(has_glyph(FontFamily::Proportional, 13, u'Ж'), c.sans);
    }
}

}  // namespace
}  // namespace parlowind::app
