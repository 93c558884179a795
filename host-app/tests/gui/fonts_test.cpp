#include <gtest/gtest.h>

#include <filesystem>

#include "app/fonts.hpp"

namespace parlowind::app {
namespace {

// One toolkit context for a test, with the fonts of the given files baked into it.
class FontContext {
public:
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
        EXPECT_TRUE(family_from_file(family));
        for (float size : kFontSizes) {
            ImFont* f = font(family, size);
            ASSERT_NE(f, nullptr);
            EXPECT_FLOAT_EQ(f->FontSize, size);
            for (ImWchar c : {ImWchar(u'Ж'), ImWchar(u'ё'), ImWchar(u'—'), ImWchar(u'…'), ImWchar(u'→'),
                              ImWchar(u'·'), ImWchar(u'«'), ImWchar(u'×'), ImWchar('A')})
                EXPECT_TRUE(has_glyph(family, size, c)) << static_cast<int>(c) << " at " << size;
        }
    }
    EXPECT_EQ(ImGui::GetIO().FontDefault, font(FontFamily::Proportional, 13));
    // The nearest baked size serves an in-between request.
    EXPECT_FLOAT_EQ(font(FontFamily::Monospace, 11.4f)->FontSize, 11.5f);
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
        FontContext ctx(c.files);
        EXPECT_EQ(family_from_file(FontFamily::Proportional), c.sans);
        EXPECT_EQ(family_from_file(FontFamily::Monospace), c.mono);
        // The built-in font still draws Latin text at every size.
        EXPECT_TRUE(has_glyph(FontFamily::Proportional, 13, 'A'));
        EXPECT_TRUE(has_glyph(FontFamily::Monospace, 11.5f, 'A'));
        EXPECT_EQ(has_glyph(FontFamily::Proportional, 13, u'Ж'), c.sans);
    }
}

}  // namespace
}  // namespace parlowind::app
