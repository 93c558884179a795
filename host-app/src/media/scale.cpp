#include "media/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlowind::media {
namespace {

uint32_t to_even_u32(double v) {
    v = std::clamp(v, 0.0, 4294967295.0);
    return static_cast<uint32_t>(v) & ~1u;
}

// Byte stride of one source row: the buffer split evenly over its rows.
std::size_t row_stride(std::span<const uint8_t> src, uint32_t sh) { return src.size() / std::max<uint32_t>(sh, 1); }

}  // namespace

FrameSize encoder_size(uint32_t width, uint32_t height, uint32_t limit) {
    double w = width, h = height;
    const double l = limit;
    if (w > l) {
        h = std::round((l / w) * h);  // std::round rounds half away from zero
        w = l;
    }
    w = std::max(w, 2.0);
    h = std::max(h, 2.0);
    return {to_even_u32(w), to_even_u32(h)};
}

FrameSize preview_fit(uint32_t width, uint32_t height) {
    const double w = width, h = height;
    const double pw0 = std::min(w, 1280.0);
    const double ph0 = (pw0 * h) / w;
    if (ph0 > 800.0) return {to_even_u32(std::max((w * 800.0) / h, 2.0)), 800};
    return {to_even_u32(std::max(pw0, 2.0)), to_even_u32(std::max(ph0, 2.0))};
}

std::vector<uint8_t> scale_bgra(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    std::vector<uint8_t> out(std::size_t(dw) * dh * 4);
    if (dw == 0 || dh == 0) return out;
    const std::size_t stride = row_stride(src, sh);
    const std::size_t out_row = std::size_t(dw) * 4;

    if (uint64_t(sw) == 2ull * dw && uint64_t(sh) == 2ull * dh) {
        // Two channels per 32-bit lane pair: the sums of four bytes fit in 10 bits.
        constexpr uint32_t kLo = 0x00FF00FFu;
        for (uint32_t y = 0; y < dh; ++y) {
            const uint8_t* r0 = src.data() + std::size_t(2 * y) * stride;
            const uint8_t* r1 = r0 + stride;
            uint8_t* o = out.data() + y * out_row;
            for (uint32_t x = 0; x < dw; ++x) {
                uint32_t a, b, c, d;
                std::memcpy(&a, r0 + std::size_t(x) * 8, 4);
                std::memcpy(&b, r0 + std::size_t(x) * 8 + 4, 4);
                std::memcpy(&c, r1 + std::size_t(x) * 8, 4);
                std::memcpy(&d, r1 + std::size_t(x) * 8 + 4, 4);
                const uint32_t even = (a & kLo) + (b & kLo) + (c & kLo) + (d & kLo);  // B and R
                const uint32_t odd = ((a >> 8) & kLo) + ((b >> 8) & kLo) + ((c >> 8) & kLo) + ((d >> 8) & kLo);  // G and A
                const uint32_t px = ((even >> 2) & kLo) | (((odd >> 2) & kLo) << 8);
                std::memcpy(o + std::size_t(x) * 4, &px, 4);
            }
        }
        return out;
    }

    if (sw == dw) {
        const std::size_t n = std::min(out_row, stride);
        for (uint32_t y = 0; y < dh; ++y) {
            const uint32_t sy = std::min<uint32_t>(uint32_t(uint64_t(y) * sh / dh), sh - 1);
            std::memcpy(out.data() + y * out_row, src.data() + sy * stride, n);
        }
        return out;
    }

    std::vector<uint32_t> col(dw);
    for (uint32_t x = 0; x < dw; ++x) col[x] = std::min<uint32_t>(uint32_t(uint64_t(x) * sw / dw), sw - 1);
    for (uint32_t y = 0; y < dh; ++y) {
        const uint32_t sy = std::min<uint32_t>(uint32_t(uint64_t(y) * sh / dh), sh - 1);
        const uint8_t* row = src.data() + sy * stride;
        uint8_t* o = out.data() + y * out_row;
        for (uint32_t x = 0; x < dw; ++x) std::memcpy(o + std::size_t(x) * 4, row + std::size_t(col[x]) * 4, 4);
    }
    return out;
}

std::vector<uint8_t> make_preview_rgba(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh) {
    std::vector<uint8_t> out(std::size_t(dw) * dh * 4, 255);
    if (dw == 0 || dh == 0 || sw == 0 || sh == 0) return out;
    const std::size_t stride = row_stride(src, sh);

    if (sw == dw && sh == dh) {
        for (uint32_t y = 0; y < dh; ++y) {
            const uint8_t* s = src.data() + y * stride;
            uint8_t* o = out.data() + std::size_t(y) * dw * 4;
            for (uint32_t x = 0; x < dw; ++x) {
                o[x * 4 + 0] = s[x * 4 + 2];
                o[x * 4 + 1] = s[x * 4 + 1];
                o[x * 4 + 2] = s[x * 4 + 0];
            }
        }
        return out;
    }

    // Box [lo, hi) of source indices for output index i.
    auto span_of = [](uint32_t i, uint32_t s, uint32_t d) {
        const uint32_t lo = uint32_t(uint64_t(i) * s / d);
        const uint64_t ceil_hi = (uint64_t(i + 1) * s + d - 1) / d;
        const uint32_t hi = uint32_t(std::min<uint64_t>(s, std::max<uint64_t>(ceil_hi, uint64_t(lo) + 1)));
        return std::pair<uint32_t, uint32_t>{lo, hi};
    };
    std::vector<std::pair<uint32_t, uint32_t>> cols(dw);
    for (uint32_t x = 0; x < dw; ++x) cols[x] = span_of(x, sw, dw);
    uint32_t max_cols = 1, max_rows = 1;
    for (const auto& [x0, x1] : cols) max_cols = std::max(max_cols, x1 - x0);
    for (uint32_t y = 0; y < dh; ++y) {
        const auto [y0, y1] = span_of(y, sh, dh);
        max_rows = std::max(max_rows, y1 - y0);
    }
    // Floor division by a box's pixel count as a multiply: with m = floor(2^32 / n) + 1,
    // (s * m) >> 32 equals s / n for every s <= 255 n as long as 255 n^2 < 2^32.
    const uint64_t max_n = uint64_t(max_rows) * max_cols;
    const bool fast = max_n <= 4103;
    std::vector<uint64_t> recip(fast ? max_n + 1 : 0);
    for (uint64_t n = 1; n < recip.size(); ++n) recip[n] = (uint64_t(1) << 32) / n + 1;

    // Per output row: the column sums of its source rows first, then the sums over each
    // output column's box.
    std::vector<uint32_t> acc(std::size_t(sw) * 3);  // a column of up to 16 million rows fits
    for (uint32_t y = 0; y < dh; ++y) {
        const auto [y0, y1] = span_of(y, sh, dh);
        std::fill(acc.begin(), acc.end(), 0);
        for (uint32_t sy = y0; sy < y1; ++sy) {
            const uint8_t* p = src.data() + sy * stride;
            uint32_t* a = acc.data();
            for (uint32_t sx = 0; sx < sw; ++sx, p += 4, a += 3) {
                a[0] += p[0];
                a[1] += p[1];
                a[2] += p[2];
            }
        }
        const uint64_t rows = y1 - y0;
        uint8_t* o = out.data() + std::size_t(y) * dw * 4;
        for (uint32_t x = 0; x < dw; ++x) {
            const auto [x0, x1] = cols[x];
            uint64_t b = 0, g = 0, r = 0;
            for (uint32_t sx = x0; sx < x1; ++sx) {
                b += acc[std::size_t(sx) * 3];
                g += acc[std::size_t(sx) * 3 + 1];
                r += acc[std::size_t(sx) * 3 + 2];
            }
            const uint64_t n = rows * (x1 - x0);
            if (fast) {
                const uint64_t m = recip[n];
                o[x * 4 + 0] = uint8_t((r * m) >> 32);
                o[x * 4 + 1] = uint8_t((g * m) >> 32);
                o[x * 4 + 2] = uint8_t((b * m) >> 32);
            } else {
                o[x * 4 + 0] = uint8_t(r / n);
                o[x * 4 + 1] = uint8_t(g / n);
                o[x * 4 + 2] = uint8_t(b / n);
            }
        }
    }
    return out;
}

}  // namespace parlowind::media
