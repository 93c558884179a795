/*
 * Compares chosen pixels of the rendered app icon with fixed colours, and the opacity of a toast
 * with expected values at fixed times.
 */
#include <array>

#include <gtest/gtest.h>

#include "app/app_icon.hpp"
#include "app/host_app.hpp"

using namespace parlowind::app;

TEST(AppIcon, PixelsOfTheThreeShapes) {
    IconImage icon = render_app_icon();
    ASSERT_EQ(icon.width, 64);
    ASSERT_EQ(icon.height, 64);
    ASSERT_EQ(icon.rgba.size(), 16384u);
    using Px = std::array<uint8_t, 4>;
    // Rows follow one another without padding, four bytes to a pixel, so (32, 32) starts at byte
    // (32 * 64 + 32) * 4 = 8320.
    auto at = [&](int x, int y) {
        const uint8_t* p = &icon.rgba[(y * 64 + x) * 4];
        return Px{p[0], p[1], p[2], p[3]};
    };
    const Px clear{0, 0, 0, 0}, square{0x0A, 0x0A, 0x0C, 0xFF}, play{0x7C, 0x9E, 0xFF, 0xFF}, dot{0x34, 0xD3, 0x99, 0xFF};
    // Several points sit on both sides of an edge: at y = 32 the square covers x = 3 and x = 60,
    // while 2 and 61 are clear. (4, 4) lies within that span yet is clear, which pins the rounded
    // corner.
    const std::tuple<int, int, Px> cases[] = {
        {0, 0, clear},   {63, 0, clear},   {0, 63, clear},  {63, 63, clear}, {3, 32, square}, {2, 32, clear},
        {32, 32, play},  {46, 46, dot},    {4, 4, clear},   {20, 20, square}, {60, 32, square}, {61, 32, clear},
        {25, 18, play},  {24, 32, square}, {45, 32, play}, {46, 32, square},  {49, 46, dot},    {51, 46, square},
    };
    for (const auto& [x, y, px] : cases) EXPECT_EQ(at(x, y), px) << "(" << x << "," << y << ")";
}

TEST(Toast, OpacityOverTime) {
    using S = std::chrono::duration<double>;
    // These values fit a straight fade from 2.4 s to 3.0 s: at 2.7 s, 0.3 of the 0.6 s are left,
    // which gives 0.5.
    const std::pair<double, float> cases[] = {{0.0, 1.0f}, {2.4, 1.0f}, {2.7, 0.5f}, {2.85, 0.25f}, {3.0, 0.0f}};
    for (const auto& [t, o] : cases) EXPECT_NEAR(toast_opacity(S(t)), o, 1e-4) << t;
}
