// The host window's sizes and colours read pixel by pixel: text sizes, one-pixel lines, the
// looks of focused, hovered and selected widgets, gaps and margins, and the long chat.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <stb/stb_truetype.h>

#include "window_fixture.hpp"

namespace parlowind::app::test {
namespace {

// Rows [first, last] of column x, from y0 towards y1, that hold exactly the colour; none when absent.
std::optional<std::pair<int, int>> run_of(const Image& img, int x, int y0, int y1, Rgba c) {
    int step = y1 >= y0 ? 1 : -1;
    std::optional<std::pair<int, int>> run;
    for (int y = y0; y != y1 + step; y += step) {
        if (pixel_is(img, x, y, c)) {
            if (!run) run = std::pair{y, y};
            run->first = std::min(run->first, y);
            run->second = std::max(run->second, y);
        } else if (run) {
            break;
        }
    }
    return run;
}

// The brand's capital P is as tall as the proportional font's capitals at a 13 px em.
TEST_F(WindowTest, BrandCapitalHasTheCapHeightOfA13PxEm) {
    auto file = system_font_files().proportional;
    ASSERT_TRUE(file.has_value());
    std::ifstream in(*file, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0)));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetCodepointBox(&info, 'P', &x0, &y0, &x1, &y1);
    const float want = static_cast<float>(y1 - y0) * stbtt_ScaleForMappingEmToPixels(&info, 13);

    h->frames(3);
    Image shot = h->capture();
    // The name starts after the 14 px inset, the 24 px logo and 8 px; P's columns only.
    const int left = 14 + 24 + 8, right = left + 7;
    auto coverage = [&](int y) {
        float best = 0;
        for (int x = left; x <= right; ++x)  // blue: chrome 0x09, accent 0xFF
            best = std::max(best, (static_cast<float>(shot.at(x, y)[2]) - 9.0f) / (255.0f - 9.0f));
        return best;
    };
    int top = -1, bottom = -1;
    for (int y = 0; y < 39; ++y)
        if (coverage(y) > 0.04f) {
            if (top < 0) top = y;
            bottom = y;
        }
    ASSERT_GE(top, 0) << "no brand text found";
    // The baseline lies on a row boundary; the top row is covered in part.
    float height = static_cast<float>(bottom - top) + coverage(top);
    EXPECT_NEAR(height, want, 0.35f) << "rows " << top << ".." << bottom;
}

// After a broadcast the kept preview picture shows nowhere round the idle screen.
TEST_F(WindowTest, IdleScreenShowsNothingOfTheLastPicture) {
    h->frames(3);
    Image without = h->capture();
    with_preview();
    h->frames(3);
    Image kept = h->capture();
    EXPECT_EQ(differing(without, kept, 0, 40, 1010, 672), 0);
}

// One-pixel lines are drawn on whole pixel rows and columns in their exact colours.
TEST_F(WindowTest, OnePixelLinesAreSharp) {
    h->frames(3);
    Image shot = h->capture();
    for (int x : {20, 500, 990}) {
        EXPECT_EQ(pixel_text(shot, x, 39), "#1E1E24") << x;
        EXPECT_EQ(pixel_text(shot, x, 38), "#070709") << x;
        EXPECT_EQ(pixel_text(shot, x, 672), "#1E1E24") << x;
        EXPECT_EQ(pixel_text(shot, x, 673), "#070709") << x;
    }
    // Status separator: 1 x 16 px, 8 px left of the minimise button (from the right: 14 px
    // inset, close 30, 2, minimise 30, 2, 8).
    const int sep = 1010 - 14 - 30 - 2 - 30 - 2 - 8 - 1;
    for (int y = 12; y < 28; ++y) {
        EXPECT_EQ(pixel_text(shot, sep, y), "#1E1E24") << "separator row " << y;
        EXPECT_EQ(pixel_text(shot, sep - 1, y), "#070709") << "left of the separator, row " << y;
        EXPECT_EQ(pixel_text(shot, sep + 1, y), "#070709") << "right of the separator, row " << y;
    }
    // Minimise icon: 1.4 px wide on the row of (cx, cy + 0.5), full colour on that row only.
    const int cx = 1010 - 14 - 30 - 2 - 15;
    for (int x = cx - 3; x <= cx + 3; ++x) {
        EXPECT_EQ(pixel_text(shot, x, 20), "#8E8E9A") << "minimise icon column " << x;
        EXPECT_LT(shot.at(x, 21)[0], (0x8E + 0x07) / 2) << "row under the icon, column " << x;
        EXPECT_LT(shot.at(x, 19)[0], (0x8E + 0x07) / 2) << "row over the icon, column " << x;
    }
}

// The level group is 24 px tall, centred on the bottom bar's row like the 30 px buttons, with
// the meter inside its 4 px margins.
TEST_F(WindowTest, LevelGroupIsCentredAndHoldsItsMeter) {
    h->frames(3);
    Image shot = h->capture();
    // Items take whole pixels: their text widths rounded up.
    auto w = [](float size, const char* text) { return std::ceil(text_size_in(FontFamily::Proportional, size, text).x); };
    const float x = 14 + w(12.5f, "Начать эфир") + 20 + 8 + w(11.5f, "Звук ПК") + 20 + 8 + w(11.5f, "Микрофон") + 20 + 8;
    const int col = static_cast<int>(x) + 12;
    // The row's centre is 730 - 29 = 701: the group covers rows 689..712.
    EXPECT_EQ(pixel_text(shot, col, 688), "#070709");
    EXPECT_EQ(pixel_text(shot, col, 689), "#1E1E24");
    EXPECT_EQ(pixel_text(shot, col, 690), "#121216");
    EXPECT_EQ(pixel_text(shot, col, 711), "#121216");
    EXPECT_EQ(pixel_text(shot, col, 712), "#1E1E24");
    EXPECT_EQ(pixel_text(shot, col, 713), "#070709");
    // The meter: 8 px margin, label, 6 px; 40 x 16 from row 693; column 20 of it is a gap
    // between two segments.
    const int mc = static_cast<int>(x + 8 + w(9.5f, "Уровень") + 6 + 19);
    EXPECT_EQ(pixel_text(shot, mc, 692), "#121216");
    EXPECT_EQ(pixel_text(shot, mc, 693), "#1E1E24");
    EXPECT_EQ(pixel_text(shot, mc, 700), "#08080A");
    EXPECT_EQ(pixel_text(shot, mc, 708), "#1E1E24");
    EXPECT_EQ(pixel_text(shot, mc, 709), "#121216");
}

// The QR window's content ends 18 px above its bottom edge, as on the other sides.
TEST_F(WindowTest, QrWindowKeepsItsMarginAtTheBottom) {
    go_live();
    show_qr();
    h->frames(4);
    Image shot = h->capture();
    const int cx = 505;
    auto window_edge = run_of(shot, cx, 729, 40, palette::hover_border);
    ASSERT_TRUE(window_edge.has_value()) << "no QR window border under its centre";
    int edge = window_edge->second;
    // Upwards over the window's fill to the copy button's bottom border.
    int y = edge - 1;
    while (y > 40 && pixel_is(shot, cx, y, palette::floating)) --y;
    EXPECT_EQ(pixel_text(shot, cx, y), "#1E1E24") << "row " << y;
    EXPECT_EQ(edge - y, 18);
}

// A chat of many lines draws only what shows: the draw data is that of a short chat with
// the same newest lines, and so is the picture.
TEST_F(WindowTest, LongChatDrawsOnlyTheVisibleLines) {
    go_live();
    HostApp& a = h->app();
    a.drawer = DrawerTab::Chat;
    auto line = [](std::size_t i) {
        static const char* texts[] = {"Привет!", "Сейчас прибавлю громкость, подожди немного.",
                                      "Теперь отлично слышно — спасибо, можно начинать показ презентации. "
                                      "Вторая строка этого сообщения переносится."};
        return ChatLine{fmt::format("{} {}", i, texts[i % 3]), 1700000000000 + i * 60000, i % 4 == 1};
    };
    auto draw_chat = [&](std::size_t first, std::size_t count) {
        a.chat.clear();
        for (std::size_t i = first; i < first + count; ++i) a.chat.push_back(line(i));
        h->frames(6);  // the list scrolls to its newest line
        return std::pair{ImGui::GetDrawData()->TotalVtxCount, h->capture()};
    };
    const std::size_t total = 40000, few = 60;
    auto [few_vertices, few_shot] = draw_chat(total - few, few);
    auto [many_vertices, many_shot] = draw_chat(0, total);
    EXPECT_LT(many_vertices, few_vertices + few_vertices / 2) << "a long chat draws its hidden lines";
    // The message area without its scroll bar (whose handle is shorter for the long chat).
    EXPECT_EQ(differing(few_shot, many_shot, 650, 92, 980, 600), 0);
    // A line added at the end shows while the list is at its newest line.
    a.chat.push_back(ChatLine{"Последнее сообщение", 1700000000000, false});
    h->frames(6);
    Image after = h->capture();
    EXPECT_GT(differing(many_shot, after, 650, 92, 980, 600), 0);
}

// ---- Looks that need the pointer or the keyboard ----

// Finds the chat input's inner rows in column x: the run of rows in the given fill.
std::optional<std::pair<int, int>> chat_field_rows(const Image& shot, int x, Rgba fill) {
    return run_of(shot, x, 668, 560, fill);
}

TEST_F(Clicks, FocusedTextFieldAndHoveredComboShowTheirLooks) {
    focus_chat_input();
    h->frames(3);
    Image shot = h->capture();
    const int col = 940;  // right of the hint text, left of the field's rounded end
    auto rows = chat_field_rows(shot, col, palette::accent_fill);
    ASSERT_TRUE(rows.has_value()) << "no focused field fill; column shows " << pixel_text(shot, col, 645);
    EXPECT_EQ(pixel_text(shot, col, rows->first - 1), "#7C9EFF");
    EXPECT_EQ(pixel_text(shot, col, rows->second + 1), "#7C9EFF");

    // The source choice under the pointer: hovered fill, border #2D2D36.
    xdotool({"mousemove", "250", std::to_string(40 + 29)});
    h->frames(3);
    shot = h->capture();
    auto inner = run_of(shot, 250, 40 + 29, 40, palette::hover_fill);
    ASSERT_TRUE(inner.has_value()) << "no hovered combo fill; shows " << pixel_text(shot, 250, 69);
    EXPECT_EQ(pixel_text(shot, 250, inner->first - 1), "#2D2D36");
}

// Selected text: #000000 on #7C9EFF.
TEST_F(Clicks, SelectedTextIsBlackOnTheAccent) {
    focus_chat_input();
    xdotool({"type", "--delay", "30", "WWWW MMMM"});
    xdotool({"keydown", "ctrl+a"});
    xdotool({"keyup", "ctrl+a"});
    h->frames(3);
    Image shot = h->capture();
    int accent = 0, dark = 0, light = 0;
    for (int y = 615; y < 665; ++y)
        for (int x = 652; x < 760; ++x) {
            const uint8_t* p = shot.at(x, y);
            if (pixel_is(shot, x, y, palette::accent)) ++accent;
            if (p[0] + p[1] + p[2] < 40 && y > 620) ++dark;
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++light;
        }
    EXPECT_GT(accent, 100) << "no selection in the accent colour";
    EXPECT_GT(dark, 20) << "no black text on the selection";
    EXPECT_EQ(light, 0) << "light text on the selection";
}

// A selected device row: the check box, 1 px, the volume row, 2 px, the 3 px level bar, each
// interactive widget 18 px high, in 5 px margins: 52 px in all.
TEST_F(Clicks, SelectedDeviceRowKeepsItsSmallGaps) {
    HostApp& a = h->app();
    a.drawer = DrawerTab::Settings;
    h->frames(2);
    xdotool({"mousemove", "820", "400", "click", "--repeat", "30", "5"});
    h->frames(3);
    Image shot = h->capture();
    save_shot(shot, "settings-end");
    // The selected device's frame: its border rows in the accent colour round its fill.
    const int col = 700;
    std::optional<int> top, bottom;
    for (int y = 41; y < 671; ++y)
        if (pixel_is(shot, col, y, palette::accent) && pixel_is(shot, col, y + 1, palette::accent_fill)) {
            top = y;
            break;
        }
    ASSERT_TRUE(top.has_value()) << "no selected device row found";
    for (int y = *top + 1; y < 671; ++y)
        if (pixel_is(shot, col, y, palette::accent)) {
            bottom = y;
            break;
        }
    ASSERT_TRUE(bottom.has_value());
    EXPECT_EQ(*bottom - *top + 1, 52);
}

// A long status line wraps inside the drawer: its end shows.
TEST_F(Clicks, LongStatusLineWrapsInsideTheDrawer) {
    HostApp& a = h->app();
    a.drawer = DrawerTab::Settings;
    const std::string status =
        "сервер сигналинга недоступен: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
    a.status = status;
    h->frames(2);
    xdotool({"mousemove", "820", "400", "click", "--repeat", "30", "5"});
    h->frames(3);
    Image before = h->capture();
    a.status = status + " ЖЖЖ";
    h->frames(3);
    Image after = h->capture();
    EXPECT_GT(differing(before, after, 638, 40, 1010, 672), 0) << "the status line's end is cut off";
}

}  // namespace
}  // namespace parlowind::app::test
