#include "media/i420.hpp"

namespace parlowind::media {

// With the sums of the four pixels s = 4 * mean, the float formula's value is
// (N + 128 * 1024) / 1024 exactly (every step is exact in float), and it is always positive,
// so truncation equals the shift.
void bgra_to_i420_into(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, uint8_t* out) {
    const std::size_t w = width, h = height;
    uint8_t* y_plane = out;
    uint8_t* u_plane = out + w * h;
    uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
    const uint8_t* src = bgra.data();
    for (std::size_t row = 0; row < h; row += 2) {
        const uint8_t* p0 = src + row * w * 4;
        const uint8_t* p1 = p0 + w * 4;
        uint8_t* y0 = y_plane + row * w;
        uint8_t* y1 = y0 + w;
        uint8_t* u = u_plane + (row / 2) * (w / 2);
        uint8_t* v = v_plane + (row / 2) * (w / 2);
        for (std::size_t col = 0; col < w; col += 2) {
            const uint8_t* a = p0 + col * 4;
            const uint8_t* b = a + 4;
            const uint8_t* c = p1 + col * 4;
            const uint8_t* d = c + 4;
            auto luma = [](const uint8_t* px) {
                return static_cast<uint8_t>(((66 * px[2] + 129 * px[1] + 25 * px[0]) >> 8) + 16);
            };
            y0[col] = luma(a);
            y0[col + 1] = luma(b);
            y1[col] = luma(c);
            y1[col + 1] = luma(d);
            int sb = a[0] + b[0] + c[0] + d[0];
            int sg = a[1] + b[1] + c[1] + d[1];
            int sr = a[2] + b[2] + c[2] + d[2];
            u[col / 2] = static_cast<uint8_t>((-38 * sr - 74 * sg + 112 * sb + 131072) >> 10);
            v[col / 2] = static_cast<uint8_t>((112 * sr - 94 * sg - 18 * sb + 131072) >> 10);
        }
    }
}

std::vector<uint8_t> bgra_to_i420(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out(static_cast<std::size_t>(width) * height * 3 / 2);
    bgra_to_i420_into(bgra, width, height, out.data());
    return out;
}

}  // namespace parlowind::media
