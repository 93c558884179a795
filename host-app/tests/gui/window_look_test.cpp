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

#include "app/qr_code.hpp"
#include "window_fixture.hpp"

namespace parlowind::app::test {
namespace {

int differing(const Image& a, const Image& b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) n += a.at(x, y)[c] != b.at(x, y)[c];
    return n;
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

}  // namespace
}  // namespace parlowind::app::test
