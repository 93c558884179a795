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
    // Luma: one flat pass the compiler can vectorise.
    for (std::size_t i = 0, n = w * h; i < n; ++i) {
        // The weighted sum is at most 220 * 255, so 16-bit lanes hold it.
        const uint8_t* px = src + i * 4;
        uint16_t sum = static_cast<uint16_t>(uint16_t(66 * px[2]) + uint16_t(129 * px[1]) + uint16_t(25 * px[0]));
        y_plane[i] = static_cast<uint8_t>((sum >> 8) + 16);
    }
    // Chroma from the sums of each 2 x 2 block.
    for (std::size_t row = 0; row < h; row += 2) {
        const uint8_t* p0 = src + row * w * 4;
        const uint8_t* p1 = p0 + w * 4;
        uint8_t* u = u_plane + (row / 2) * (w / 2);
        uint8_t* v = v_plane + (row / 2) * (w / 2);
        for (std::size_t c = 0; c < w / 2; ++c) {
            const uint8_t* a = p0 + c * 8;
            const uint8_t* d = p1 + c * 8;
            int sb = a[0] + a[4] + d[0] + d[4];
            int sg = a[1] + a[5] + d[1] + d[5];
            int sr = a[2] + a[6] + d[2] + d[6];
            u[c] = static_cast<uint8_t>((-38 * sr - 74 * sg + 112 * sb + 131072) >> 10);
            v[c] = static_cast<uint8_t>((112 * sr - 94 * sg - 18 * sb + 131072) >> 10);
        }
    }
}

std::vector<uint8_t> bgra_to_i420(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out(static_cast<std::size_t>(width) * height * 3 / 2);
    bgra_to_i420_into(bgra, width, height, out.data());
    return out;
}

}  // namespace parlowind::media
