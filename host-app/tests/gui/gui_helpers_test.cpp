/*
 * Pins down the GUI's pure helpers: label and status texts, level meter and laser fading, layout
 * rectangles, crop fractions, colour conversion and QR modules. No window or toolkit context is
 * created; values go in and results are compared directly. Most tests walk a table of cases and
 * print the input on a mismatch, so a new edge case is usually one more row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/qr_code.hpp"
#include "app/widgets.hpp"

namespace parlowind::app {
namespace {

// The limit counts the ellipsis too: 27 letters at limit 26 become 25 letters plus "…". "Экран 1"
// takes 12 bytes but only 7 characters, so it passes a limit of 7 uncut. A limit of 0 leaves no
// room even for the ellipsis.
TEST(TruncateLabel, CutsAtCharactersNotBytes) {
    const std::string a26(26, 'a');
    const std::string a27(27, 'a');
    struct Case {
        std::string text;
        std::size_t n;
        std::string want;
    } cases[] = {
        {"", 5, ""},
        {a26, 26, a26},
        {a27, 26, std::string(25, 'a') + "…"},
        {"Экран 1", 7, "Экран 1"},
        {"Экран 12", 7, "Экран …"},
        {"Окно — браузер", 6, "Окно …"},
        {"ab", 1, "…"},
        {"ab", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_label(c.text, c.n), c.want) << c.text << " / " << c.n;
}

TEST(Texts, LiveTimeChatTimeAndLinkField) {
    EXPECT_EQ(live_time_text(0), "00:00:00");
    EXPECT_EQ(live_time_text(3661), "01:01:01");
    // Hours keep counting past a day and may take a third digit.
    EXPECT_EQ(live_time_text(100 * 3600), "100:00:00");
    EXPECT_EQ(live_time_text(86399), "23:59:59");

    EXPECT_EQ(chat_time_text(0), "00:00");
    // Chat times come in milliseconds and show only the time of day: the full day drops out, and
    // the remaining 3661 seconds read 01:01. The next case shows that 59.999 seconds do not round
    // up to the next minute.
    EXPECT_EQ(chat_time_text((86400 + 3600 + 60 + 1) * 1000ull), "01:01");
    EXPECT_EQ(chat_time_text(23 * 3600000ull + 59 * 60000ull + 59999), "23:59");

    // The field shows the part from "/s/" up to the next slash. A link without "/s/" gets the same
    // placeholder as no link at all.
    struct Case {
        std::optional<std::string> url;
        std::string want;
    } cases[] = {
        {std::nullopt, "ссылка появится после старта"},
        {"http://192.168.1.5:8095/s/Ab3xYz", "/s/Ab3xYz"},
        {"http://example.org/room/1", "ссылка появится после старта"},
        {"https://h/s/one/s/two", "/s/one"},
        {"https://h/s/", "/s/"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_field_text(c.url), c.want) << c.url.value_or("<none>");
}

TEST(Texts, StreamSummary) {
    SummaryInput live;
    live.has_telemetry = true;
    live.telemetry_codec = "H264";
    live.telemetry_fps = 0;  // shown as 1
    live.telemetry_width = 1920;
    live.telemetry_height = 1080;
    live.fps = 60;
    live.bitrate_mbps = 12;
    EXPECT_EQ(stream_summary_text(live), "1920×1080 · 1fps · H264 · 12 Мбит/с");

    SummaryInput no_size = live;
    no_size.telemetry_width = 0;
    no_size.telemetry_codec = "AV1";
    // Without a telemetry width the size is left out and the frame rate comes from the setting,
    // 60, while the codec still comes from telemetry.
    EXPECT_EQ(stream_summary_text(no_size), "60fps · AV1 · 12 Мбит/с");

    SummaryInput idle;
    idle.fps = 30;
    idle.bitrate_mbps = 5;
    // With no telemetry at all, the codec name follows the av1 flag.
    EXPECT_EQ(stream_summary_text(idle), "30fps · H264 · 5 Мбит/с");
    idle.av1 = true;
    EXPECT_EQ(stream_summary_text(idle), "30fps · AV1 · 5 Мбит/с");
}

TEST(Texts, PinDigitsAndTrim) {
    EXPECT_EQ(digits_only("12a3"), "123");
    EXPECT_EQ(digits_only("١٢٣"), "");  // other scripts' digits are not PIN digits
    EXPECT_EQ(digits_only(""), "");
    EXPECT_EQ(trim_text("   "), "");
    EXPECT_EQ(trim_text("\t привет \n"), "привет");
}

// The scale spans 60 dB below full level: 0.1 is -20 dB, so (60 - 20) / 60 = 2/3. Segments count
// only when full: 0.2 is about -14 dB, or 4.6 of 6 segments, and lights 4. Zero, negative and NaN
// levels light none, and levels above 1 stop at 6.
TEST(LevelMeter, SegmentsFollowTheDecibelScale) {
    struct Case {
        float level;
        int lit;
    } cases[] = {
        {0.0f, 0}, {-1.0f, 0}, {NAN, 0}, {0.0005f, 0}, {0.001f, 0}, {0.01f, 2},
        {0.05f, 3}, {0.2f, 4},  {1.0f, 6}, {3.0f, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(lit_segments(c.level), c.lit) << c.level;
    EXPECT_FLOAT_EQ(level_fraction(1.0f), 1.0f);
    EXPECT_NEAR(level_fraction(0.1f), 2.0f / 3.0f, 1e-6);
}

// Both alphas fall linearly and are rounded: at 3 seconds, half of 55 and 255 gives 28 and 128. A
// negative age counts as new, and anything past six seconds stays at 0.
TEST(LaserTrail, FadesOverSixSeconds) {
    struct Case {
        double age;
        int disc, ring;
    } cases[] = {{0, 55, 255}, {3, 28, 128}, {5.9, 1, 4}, {6, 0, 0}, {60, 0, 0}, {-1, 55, 255}};
    for (const auto& c : cases) {
        LaserAlpha a = laser_alpha(c.age);
        EXPECT_EQ(a.disc, c.disc) << c.age;
        EXPECT_EQ(a.ring, c.ring) << c.age;
    }
}

TEST(Layout, FillsAroundAnOpaquePicture) {
    // The near edges round up and the far edges round down, so 100.8125 becomes 101 and 653.1875
    // becomes 653. If nothing is left between them, the result is the empty rectangle.
    struct Inside {
        Rect in, whole;
    } inside[] = {
        {{14, 100.8125f, 996, 653.1875f}, {14, 101, 996, 653}},
        {{0.5f, 0.5f, 10.5f, 3.5f}, {1, 1, 10, 3}},
        {{2, 2, 2.9f, 9}, {}},  // less than a whole pixel wide
        {{5, 5, 4, 4}, {}},
    };
    for (const auto& c : inside) EXPECT_EQ(whole_pixels_inside(c.in), c.whole) << c.in.x0 << "," << c.in.y0;

    const Rect outer{0, 0, 100, 50};
    // Bands come in the order top, bottom, left, right, and the vector comparison depends on it.
    // Top and bottom run the full width; the sides span only the hole's height, so corners are not
    // covered twice.
    struct Around {
        Rect hole;
        std::vector<Rect> bands;
    } around[] = {
        {{10, 10, 90, 40}, {{0, 0, 100, 10}, {0, 40, 100, 50}, {0, 10, 10, 40}, {90, 10, 100, 40}}},
        {{0, 0, 100, 40}, {{0, 40, 100, 50}}},                      // touches three sides
        {{-5, 20, 50, 60}, {{0, 0, 100, 20}, {50, 20, 100, 50}}},   // reaches outside
        {{0, 0, 100, 50}, {}},                                      // covers it all
        {{200, 0, 300, 50}, {outer}},                               // misses it
        {{}, {outer}},                                              // empty
    };
    for (const auto& c : around) {
        std::vector<Rect> bands = rects_around(outer, c.hole);
        EXPECT_EQ(bands, c.bands) << c.hole.x0 << "," << c.hole.y0 << "," << c.hole.x1 << "," << c.hole.y1;
        // The bands and the hole's part inside cover the outer rectangle exactly once.
        float area = 0;
        for (const Rect& b : bands) area += b.width() * b.height();
        // The hole is clipped to the outer rectangle first. For the hole starting at x = 200 the
        // difference is 100 - 200 = -100, and the clamp to 0 keeps it from subtracting area.
        float hx = std::max(0.0f, std::min(c.hole.x1, outer.x1) - std::max(c.hole.x0, outer.x0));
        float hy = std::max(0.0f, std::min(c.hole.y1, outer.y1) - std::max(c.hole.y0, outer.y0));
        EXPECT_FLOAT_EQ(area + hx * hy, outer.width() * outer.height());
    }
}

TEST(Layout, AspectFitAndRegions) {
    // Here the height is the limit, giving a width of 500 * 16 / 9, about 889. In the tall area
    // below, the width of 160 is the limit and the height becomes 90, centred at 510.
    Rect wide = fit_aspect(Rect{0, 0, 1000, 500}, 16, 9);
    EXPECT_NEAR(wide.width(), 500.0f * 16 / 9, 1e-3);
    EXPECT_FLOAT_EQ(wide.height(), 500);
    EXPECT_FLOAT_EQ(wide.cx(), 500);
    Rect tall = fit_aspect(Rect{10, 10, 170, 1010}, 16, 9);
    EXPECT_FLOAT_EQ(tall.width(), 160);
    EXPECT_FLOAT_EQ(tall.height(), 90);
    EXPECT_FLOAT_EQ(tall.cy(), 510);
    // A zero aspect side would mean dividing by zero, so the area comes back unchanged.
    EXPECT_EQ(fit_aspect(Rect{0, 0, 30, 40}, 0, 9), (Rect{0, 0, 30, 40}));

    Rect win{0, 0, 1010, 730};
    WindowLayout closed = window_layout(win, false);
    EXPECT_EQ(closed.central, (Rect{0, 40, 1010, 672}));
    EXPECT_EQ(closed.drag_area, (Rect{0, 0, 878, 40}));
    EXPECT_EQ(closed.bottom_content, (Rect{14, 683, 996, 719}));
    // The drawer takes its 372 pixels from the central area alone: 1010 - 372 = 638. Both bars
    // must stay as they were.
    WindowLayout open = window_layout(win, true);
    EXPECT_EQ(open.central, (Rect{0, 40, 638, 672}));
    EXPECT_EQ(open.drawer, (Rect{638, 40, 1010, 672}));
    EXPECT_EQ(open.title_bar, closed.title_bar);
    EXPECT_EQ(open.bottom_bar, closed.bottom_bar);

    // The badge grows with the code and stays centred on the bar.
    Rect narrow = sas_badge_rect(closed.title_bar, 20, 40);
    Rect broad = sas_badge_rect(closed.title_bar, 20, 80);
    EXPECT_FLOAT_EQ(narrow.width(), 89);
    EXPECT_FLOAT_EQ(narrow.height(), 28);
    EXPECT_FLOAT_EQ(broad.width(), 129);
    EXPECT_FLOAT_EQ(narrow.cx(), 505);
    EXPECT_FLOAT_EQ(broad.cx(), 505);
    EXPECT_FLOAT_EQ(broad.cy(), 20);
}

// A side is at least 5 percent, and an area reaching past the edge is moved back rather than
// shrunk: x 90 with width 50 becomes x 0.5, width 0.5. An area covering the whole source, or
// nearly so, yields no crop.
TEST(CaptureArea, PercentFieldsBecomeFractionsInsideTheSource) {
    struct Case {
        float x, y, w, h;
        std::optional<CropFractions> want;
    } cases[] = {
        {0, 0, 100, 100, std::nullopt},
        {90, 0, 50, 100, CropFractions{0.5f, 0, 0.5f, 1}},
        {10, 20, 50, 50, CropFractions{0.1f, 0.2f, 0.5f, 0.5f}},
        {0, 0, 1, 1, CropFractions{0, 0, 0.05f, 0.05f}},
        {100, 100, 5, 5, CropFractions{0.95f, 0.95f, 0.05f, 0.05f}},
        {0.05f, 0.05f, 99.95f, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = crop_from_percent(c.x, c.y, c.w, c.h);
        // Has to be an ASSERT, since the comparisons below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x << "," << c.y << "," << c.w << "," << c.h;
        if (!got) continue;
        EXPECT_NEAR(got->x, c.want->x, 1e-6);
        EXPECT_NEAR(got->y, c.want->y, 1e-6);
        EXPECT_NEAR(got->w, c.want->w, 1e-6);
        EXPECT_NEAR(got->h, c.want->h, 1e-6);
    }
}

// Going back to straight alpha multiplies by 255 / alpha and rounds: 10 * 255 / 215 is 11.86, so
// 12. The result is capped at 255, and alpha 0 gives all zeros instead of a division by zero.
TEST(Colours, PremultipliedValuesBecomeStraightAlpha) {
    struct Case {
        Rgba premultiplied, straight;
    } cases[] = {
        {{8, 8, 10, 215}, {9, 9, 12, 215}},     // badge fill
        {{24, 24, 24, 24}, {255, 255, 255, 24}},  // badge stroke: white at alpha 24
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{248, 113, 113, 255}, {248, 113, 113, 255}},
        {{200, 0, 0, 100}, {255, 0, 0, 100}},  // an invalid input is kept in range
    };
    for (const auto& c : cases) EXPECT_EQ(unpremultiply(c.premultiplied), c.straight);

    // Pointer-trail colour at alpha 55, and a toast colour at half opacity.
    EXPECT_EQ(premultiply(Rgba{0xF8, 0x71, 0x71, 55}), (Rgba{53, 24, 24, 55}));
    // Colour and alpha must shrink together in premultiplied form. Halves round up: 25 becomes 13,
    // 31 becomes 16 and 255 becomes 128.
    EXPECT_EQ(scale_premultiplied(Rgba{0x19, 0x19, 0x1F, 255}, 0.5f), (Rgba{13, 13, 16, 128}));
    EXPECT_EQ(scale_premultiplied(Rgba{10, 10, 10, 255}, 0.0f), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(to_u32(rgb(0x7C9EFF)), IM_COL32(0x7C, 0x9E, 0xFF, 0xFF));
}

TEST(QrCode, ModulesOfALinkAndTheirDrawnSize) {
    auto m = encode_qr("http://192.168.1.5:8095/s/Ab3xYz9Q");
    ASSERT_TRUE(m.has_value());
    // The smallest QR code, version 1, is 21 modules wide.
    ASSERT_GE(m->width, 21);
    EXPECT_EQ((m->width - 17) % 4, 0);  // 17 + 4 x version
    ASSERT_EQ(m->modules.size(), static_cast<std::size_t>(m->width * m->width));
    for (uint8_t v : m->modules) ASSERT_LE(v, 1);
    // Finder patterns: dark outer rings in three corners, light separators beside them.
    auto at = [&](int r, int c) { return m->modules[static_cast<std::size_t>(r * m->width + c)]; };
    const int w = m->width;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(at(0, i), 1);
        EXPECT_EQ(at(i, 0), 1);
        EXPECT_EQ(at(0, w - 1 - i), 1);
        EXPECT_EQ(at(w - 1 - i, 0), 1);
    }
    // Walks the finder's diagonal: light ring at 1, dark core at 3, and the separator's corner at
    // 7.
    EXPECT_EQ(at(1, 1), 0);
    EXPECT_EQ(at(3, 3), 1);
    EXPECT_EQ(at(7, 7), 0);

    auto longer = encode_qr("http://192.168.1.5:8095/s/" + std::string(200, 'x'));
    ASSERT_TRUE(longer.has_value());
    EXPECT_GT(longer->width, m->width);
    // More than the largest version holds at level M.
    EXPECT_FALSE(encode_qr(std::string(3000, '\x7f')).has_value());
    EXPECT_FALSE(encode_qr("").has_value());

    // The step divides 180 pixels by the module count, 180 / 25 = 7.2, and the drawn side rounds
    // up to 8 so that neighbours overlap instead of leaving gaps. A count of 0 gives size 0.
    QrModuleSize s25 = qr_module_size(25);
    EXPECT_FLOAT_EQ(s25.step, 7.2f);
    EXPECT_FLOAT_EQ(s25.side, 8.0f);
    QrModuleSize s45 = qr_module_size(45);
    EXPECT_FLOAT_EQ(s45.step, 4.0f);
    EXPECT_FLOAT_EQ(s45.side, 4.0f);
    EXPECT_FLOAT_EQ(qr_module_size(0).side, 0.0f);
}

}  // namespace
}  // namespace parlowind::app
