/*
 * Tests each pixel centre against three shapes in turn and writes opaque colours without blending,
 * so a later shape covers an earlier one.
 */
#include "app/app_icon.hpp"

#include <algorithm>
#include <array>

namespace parlowind::app {

IconImage render_app_icon() {
    constexpr int kSize = 64;
    IconImage icon;
    // Pixels outside the shapes stay fully transparent.
    icon.rgba.assign(kSize * kSize * 4, 0);
    auto paint = [&](int x, int y, std::array<uint8_t, 4> colour) {
        std::copy(colour.begin(), colour.end(), icon.rgba.begin() + (y * kSize + x) * 4);
    };
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Every test samples the pixel's centre.
            double px = x + 0.5, py = y + 0.5;
            // Distance to the inner square 17..47; the corner radius is 14, and 14 squared is 196.
            double dx = px - std::clamp(px, 17.0, 47.0), dy = py - std::clamp(py, 17.0, 47.0);
            if (py >= 3 && py <= 61 && px >= 3 && px <= 61 && dx * dx + dy * dy <= 196.0)
                paint(x, y, {0x0A, 0x0A, 0x0C, 0xFF});
            // Signed sides of the triangle (25,18), (47,32), (25,46); a point is inside when all
            // three signs agree.
            double d = -14 * (px - 47) + 22 * (py - 32);
            double e = -14 * (px - 25) - 22 * (py - 46);
            double b = 28 * (px - 25);
            if ((d >= 0 && e >= 0 && b >= 0) || (d <= 0 && e <= 0 && b <= 0)) paint(x, y, {0x7C, 0x9E, 0xFF, 0xFF});
            if ((px - 46) * (px - 46) + (py - 46) * (py - 46) <= 20.25) paint(x, y, {0x34, 0xD3, 0x99, 0xFF});
        }
    }
    return icon;
}

}  // namespace parlowind::app
