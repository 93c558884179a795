#include "media/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#define PW_AVX2 __attribute__((target("avx2")))
#endif

namespace parlowind::media {
namespace {

uint32_t to_even_u32(double v) {
    v = std::clamp(v, 0.0, 4294967295.0);
    return static_cast<uint32_t>(v) & ~1u;
}

// Byte stride of one source row: the buffer split evenly over its rows.
std::size_t row_stride(std::span<const uint8_t> src, uint32_t sh) { return src.size() / std::max<uint32_t>(sh, 1); }

// The row function of a vector path.
template <class F>
F for_path(SimdPath path, F scalar, F sse2, F avx2) {
    if (path >= SimdPath::Avx2) return avx2;
    if (path == SimdPath::Sse2) return sse2;
    return scalar;
}

// A row function's three paths; processors without the vector ones use the plain one.
#if defined(__x86_64__)
#define PW_PATHS(name) name##_scalar, name##_sse2, name##_avx2
#else
#define PW_PATHS(name) name##_scalar, name##_scalar, name##_scalar
#endif

// ---- Exact halving: each byte the floor of the mean of its 2 x 2 block. ----

void halve_row_scalar(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t dw) {
    // Two channels per 32-bit lane pair: the sums of four bytes fit in 10 bits.
    constexpr uint32_t kLo = 0x00FF00FFu;
    for (uint32_t x = 0; x < dw; ++x) {
        uint32_t a, b, c, d;
        std::memcpy(&a, r0 + std::size_t(x) * 8, 4);
        std::memcpy(&b, r0 + std::size_t(x) * 8 + 4, 4);
        std::memcpy(&c, r1 + std::size_t(x) * 8, 4);
        std::memcpy(&d, r1 + std::size_t(x) * 8 + 4, 4);
        const uint32_t even = (a & kLo) + (b & kLo) + (c & kLo) + (d & kLo);                              // B and R
        const uint32_t odd = ((a >> 8) & kLo) + ((b >> 8) & kLo) + ((c >> 8) & kLo) + ((d >> 8) & kLo);  // G and A
        const uint32_t px = ((even >> 2) & kLo) | (((odd >> 2) & kLo) << 8);
        std::memcpy(o + std::size_t(x) * 4, &px, 4);
    }
}

#if defined(__x86_64__)

// Two output pixels (16-bit channels, still to be shifted) from four pixels of two rows.
inline __m128i halve2_sse2(const uint8_t* r0, const uint8_t* r1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    return _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi)), 2);
}

void halve_row_sse2(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t dw) {
    uint32_t x = 0;
    for (; x + 4 <= dw; x += 4, r0 += 32, r1 += 32, o += 16) {
        const __m128i out = _mm_packus_epi16(halve2_sse2(r0, r1), halve2_sse2(r0 + 16, r1 + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    }
    halve_row_scalar(r0, r1, o, dw - x);
}

PW_AVX2 inline __m256i halve4_avx2(const uint8_t* r0, const uint8_t* r1) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1));
    const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
    const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi)), 2);
}

PW_AVX2 void halve_row_avx2(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t dw) {
    uint32_t x = 0;
    for (; x + 8 <= dw; x += 8, r0 += 64, r1 += 64, o += 32) {
        // Outputs 0 1 | 2 3 and 4 5 | 6 7; the pack works within halves.
        const __m256i packed = _mm256_packus_epi16(halve4_avx2(r0, r1), halve4_avx2(r0 + 32, r1 + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    halve_row_sse2(r0, r1, o, dw - x);
}

#endif

using HalveRow = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t);


// ---- Preview: BGRA to RGBA with alpha 255. ----

inline uint32_t swap_rb_opaque(uint32_t px) {
    return (px & 0x0000FF00u) | ((px >> 16) & 0xFFu) | ((px & 0xFFu) << 16) | 0xFF000000u;
}

void swap_row_scalar(const uint8_t* s, uint8_t* o, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        uint32_t px;
        std::memcpy(&px, s + std::size_t(x) * 4, 4);
        px = swap_rb_opaque(px);
        std::memcpy(o + std::size_t(x) * 4, &px, 4);
    }
}

#if defined(__x86_64__)

inline __m128i swap_rb_opaque_sse2(__m128i px) {
    const __m128i g = _mm_and_si128(px, _mm_set1_epi32(0x0000FF00));
    const __m128i b_to_r = _mm_slli_epi32(_mm_and_si128(px, _mm_set1_epi32(0xFF)), 16);
    const __m128i r_to_b = _mm_and_si128(_mm_srli_epi32(px, 16), _mm_set1_epi32(0xFF));
    return _mm_or_si128(_mm_or_si128(g, _mm_set1_epi32(int(0xFF000000u))), _mm_or_si128(b_to_r, r_to_b));
}

void swap_row_sse2(const uint8_t* s, uint8_t* o, uint32_t n) {
    uint32_t x = 0;
    for (; x + 4 <= n; x += 4, s += 16, o += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         swap_rb_opaque_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))));
    swap_row_scalar(s, o, n - x);
}

PW_AVX2 void swap_row_avx2(const uint8_t* s, uint8_t* o, uint32_t n) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8, s += 32, o += 32) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_or_si256(_mm256_shuffle_epi8(px, order), opaque));
    }
    swap_row_sse2(s, o, n - x);
}

#endif

using SwapRow = void (*)(const uint8_t*, uint8_t*, uint32_t);


// Box [lo, hi) of source indices for output index i.
std::pair<uint32_t, uint32_t> span_of(uint32_t i, uint32_t s, uint32_t d) {
    const uint32_t lo = uint32_t(uint64_t(i) * s / d);
    const uint64_t ceil_hi = (uint64_t(i + 1) * s + d - 1) / d;
    const uint32_t hi = uint32_t(std::min<uint64_t>(s, std::max<uint64_t>(ceil_hi, uint64_t(lo) + 1)));
    return {lo, hi};
}

// Sums of `rows` source rows per pixel and channel, 16 bits each (rows <= 257).
void column_sums_scalar(const uint8_t* first, std::size_t stride, uint32_t rows, uint16_t* acc, uint32_t sw) {
    const std::size_t n = std::size_t(sw) * 4;
    for (std::size_t i = 0; i < n; ++i) acc[i] = first[i];
    for (uint32_t r = 1; r < rows; ++r) {
        const uint8_t* p = first + r * stride;
        for (std::size_t i = 0; i < n; ++i) acc[i] = uint16_t(acc[i] + p[i]);
    }
}

#if defined(__x86_64__)

void column_sums_sse2(const uint8_t* first, std::size_t stride, uint32_t rows, uint16_t* acc, uint32_t sw) {
    const std::size_t n = std::size_t(sw) * 4;
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i lo = zero, hi = zero;
        for (uint32_t r = 0; r < rows; ++r) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + r * stride + i));
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i + 8), hi);
    }
    for (; i < n; ++i) {
        uint16_t s = 0;
        for (uint32_t r = 0; r < rows; ++r) s = uint16_t(s + first[r * stride + i]);
        acc[i] = s;
    }
}

PW_AVX2 void column_sums_avx2(const uint8_t* first, std::size_t stride, uint32_t rows, uint16_t* acc, uint32_t sw) {
    const std::size_t n = std::size_t(sw) * 4;
    std::size_t i = 0;
    if (rows == 2) {  // the common case, without the inner loop
        const uint8_t* second = first + stride;
        for (; i + 32 <= n; i += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + i));
            const __m256i lo = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)),
                                                _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b)));
            const __m256i hi = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)),
                                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i + 16), hi);
        }
    }
    for (; i + 16 <= n; i += 16) {
        __m256i s = _mm256_setzero_si256();
        for (uint32_t r = 0; r < rows; ++r)
            s = _mm256_add_epi16(s, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + r * stride + i))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i), s);
    }
    column_sums_sse2(first + i, stride, rows, acc + i, uint32_t((n - i) / 4));
}

#endif

using ColumnSums = void (*)(const uint8_t*, std::size_t, uint32_t, uint16_t*, uint32_t);


// Every box kw x kh pixels: the common case (1920 x 1080 to 1280 x 720 has 2 x 2 boxes).
// Column sums in 16 bits, then per output pixel the sum of kw of them, divided exactly:
// by a shift when n is a power of two, else by a 16-bit multiply (exact for n <= 16).
struct UniformBoxes {
    uint32_t kw = 0, kh = 0;
    bool usable = false;
};

UniformBoxes uniform_boxes(const std::vector<std::pair<uint32_t, uint32_t>>& cols, uint32_t sh, uint32_t dh) {
    UniformBoxes u;
    u.kw = cols.empty() ? 0 : cols[0].second - cols[0].first;
    for (const auto& [x0, x1] : cols)
        if (x1 - x0 != u.kw) return u;
    const auto first = span_of(0, sh, dh);
    u.kh = first.second - first.first;
    for (uint32_t y = 1; y < dh; ++y) {
        const auto [y0, y1] = span_of(y, sh, dh);
        if (y1 - y0 != u.kh) return u;
    }
    const uint32_t n = u.kw * u.kh;
    u.usable = n >= 1 && n <= 16;
    return u;
}

// Output row from column sums: RGBA, alpha 255.
void boxes_row_scalar(const uint16_t* acc, const std::vector<std::pair<uint32_t, uint32_t>>& cols, uint32_t kw,
                      uint32_t n, uint8_t* o) {
    const uint32_t m = (65536 + n - 1) / n;  // for n = 1 the product is exact as well
    for (std::size_t x = 0; x < cols.size(); ++x) {
        const uint16_t* a = acc + std::size_t(cols[x].first) * 4;
        uint32_t b = 0, g = 0, r = 0;
        for (uint32_t k = 0; k < kw; ++k, a += 4) {
            b += a[0];
            g += a[1];
            r += a[2];
        }
        o[x * 4 + 0] = uint8_t((uint64_t(r) * m) >> 16);
        o[x * 4 + 1] = uint8_t((uint64_t(g) * m) >> 16);
        o[x * 4 + 2] = uint8_t((uint64_t(b) * m) >> 16);
        o[x * 4 + 3] = 255;
    }
}

#if defined(__x86_64__)

void boxes_row_sse2(const uint16_t* acc, const std::vector<std::pair<uint32_t, uint32_t>>& cols, uint32_t kw,
                    uint32_t n, uint8_t* o) {
    const bool pow2 = (n & (n - 1)) == 0;
    const __m128i shift = _mm_cvtsi32_si128(__builtin_ctz(n));
    const __m128i m = _mm_set1_epi16(int16_t(uint16_t((65536 + n - 1) / n)));
    // Four box sums divided by n, as RGBA with alpha 255, at output pixel x.
    auto store4 = [&](std::size_t x, __m128i s01, __m128i s23) {
        if (pow2) {
            s01 = _mm_srl_epi16(s01, shift);
            s23 = _mm_srl_epi16(s23, shift);
        } else {
            s01 = _mm_mulhi_epu16(s01, m);
            s23 = _mm_mulhi_epu16(s23, m);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x * 4), swap_rb_opaque_sse2(_mm_packus_epi16(s01, s23)));
    };
    std::size_t x = 0;
    const std::size_t dw = cols.size();
    if (kw == 2) {
        // Both columns of a box in one load: two pixels of 16-bit sums are 16 bytes.
        auto pair = [&](std::size_t i) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + std::size_t(cols[i].first) * 4));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + std::size_t(cols[i + 1].first) * 4));
            return _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
        };
        for (; x + 4 <= dw; x += 4) {
            store4(x, pair(x), pair(x + 2));
        }
    }
    for (; x + 4 <= dw; x += 4) {
        __m128i s01 = _mm_setzero_si128(), s23 = _mm_setzero_si128();
        const uint16_t* a0 = acc + std::size_t(cols[x].first) * 4;
        const uint16_t* a1 = acc + std::size_t(cols[x + 1].first) * 4;
        const uint16_t* a2 = acc + std::size_t(cols[x + 2].first) * 4;
        const uint16_t* a3 = acc + std::size_t(cols[x + 3].first) * 4;
        for (uint32_t k = 0; k < kw; ++k) {
            const __m128i v01 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a0 + 4 * k)),
                                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a1 + 4 * k)));
            const __m128i v23 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a2 + 4 * k)),
                                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a3 + 4 * k)));
            s01 = _mm_add_epi16(s01, v01);
            s23 = _mm_add_epi16(s23, v23);
        }
        store4(x, s01, s23);
    }
    if (x < dw) {
        const std::vector<std::pair<uint32_t, uint32_t>> rest(cols.begin() + std::ptrdiff_t(x), cols.end());
        boxes_row_scalar(acc, rest, kw, n, o + x * 4);
    }
}

#endif

#if defined(__x86_64__)
// Gathering boxes gains nothing from wider registers.
constexpr auto boxes_row_avx2 = boxes_row_sse2;
#endif

using BoxesRow = void (*)(const uint16_t*, const std::vector<std::pair<uint32_t, uint32_t>>&, uint32_t, uint32_t,
                          uint8_t*);

// 2 x 2 boxes at a 3 : 2 ratio (1920 x 1080 to 1280 x 720): output pixels 2k and 2k + 1 are
// the boxes at source columns 3k, 3k + 1 and 3k + 1, 3k + 2 of two rows. Read straight from
// the rows, without column sums in between.
void boxes_3to2_row_scalar(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t from, uint32_t dw) {
    for (uint32_t x = from; x < dw; ++x) {
        const std::size_t c = (std::size_t(x) * 3 / 2) * 4;
        uint8_t* px = o + std::size_t(x) * 4;
        for (int ch = 0; ch < 3; ++ch)
            px[2 - ch] = uint8_t((r0[c + ch] + r0[c + 4 + ch] + r1[c + ch] + r1[c + 4 + ch]) >> 2);
        px[3] = 255;
    }
}

#if defined(__x86_64__)

// Four pixels of two rows summed, 16 bits per channel.
PW_AVX2 inline __m256i column_sums4_avx2(const uint8_t* a, const uint8_t* b) {
    return _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
}

// Eight output pixels from twelve source pixels of each row. Pixels sit in 64-bit lanes as
// four 16-bit channels.
PW_AVX2 void boxes_3to2_row_avx2(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t dw) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    uint32_t x = 0;
    for (; x + 8 <= dw; x += 8) {
        const std::size_t at = std::size_t(x) * 6;  // source byte of pixel 3x/2
        const __m256i c0 = column_sums4_avx2(r0 + at, r1 + at);  // p0..p3
        const __m256i c1 = column_sums4_avx2(r0 + at + 16, r1 + at + 16);  // p4..p7
        const __m256i c2 = column_sums4_avx2(r0 + at + 32, r1 + at + 32);  // p8..p11  // p0..p3, p4..p7, p8..p11
        // Left columns p0 p1 p3 p4, right columns p1 p2 p4 p5; then p6 p7 p9 p10 and p7 p8 p10 p11.
        const __m256i l0 = _mm256_blend_epi32(_mm256_permute4x64_epi64(c0, _MM_SHUFFLE(3, 3, 1, 0)),
                                              _mm256_permute4x64_epi64(c1, _MM_SHUFFLE(0, 0, 0, 0)), 0xC0);
        const __m256i r0s = _mm256_blend_epi32(_mm256_permute4x64_epi64(c0, _MM_SHUFFLE(3, 3, 2, 1)),
                                               _mm256_permute4x64_epi64(c1, _MM_SHUFFLE(1, 0, 0, 0)), 0xF0);
        const __m256i l1 = _mm256_blend_epi32(_mm256_permute4x64_epi64(c1, _MM_SHUFFLE(3, 3, 3, 2)),
                                              _mm256_permute4x64_epi64(c2, _MM_SHUFFLE(2, 1, 0, 0)), 0xF0);
        const __m256i r1s = _mm256_blend_epi32(_mm256_permute4x64_epi64(c1, _MM_SHUFFLE(3, 3, 3, 3)),
                                               _mm256_permute4x64_epi64(c2, _MM_SHUFFLE(3, 2, 0, 0)), 0xFC);
        const __m256i h0 = _mm256_srli_epi16(_mm256_add_epi16(l0, r0s), 2);
        const __m256i h1 = _mm256_srli_epi16(_mm256_add_epi16(l1, r1s), 2);
        // The pack works within halves: outputs 0 1 4 5 | 2 3 6 7.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(h0, h1), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + std::size_t(x) * 4),
                            _mm256_or_si256(_mm256_shuffle_epi8(packed, order), opaque));
    }
    boxes_3to2_row_scalar(r0, r1, o, x, dw);
}

#endif

// Whether every box is 2 x 2 and output pixel x starts at source column 3x/2.
bool is_3to2(const UniformBoxes& u, const std::vector<std::pair<uint32_t, uint32_t>>& cols) {
    if (!u.usable || u.kw != 2 || u.kh != 2) return false;
    for (std::size_t x = 0; x < cols.size(); ++x)
        if (cols[x].first != x * 3 / 2) return false;
    return true;
}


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
    return scale_bgra(src, sw, sh, dw, dh, best_simd_path());
}

std::vector<uint8_t> scale_bgra(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                SimdPath path) {
    std::vector<uint8_t> out(std::size_t(dw) * dh * 4);
    if (dw == 0 || dh == 0) return out;
    const std::size_t stride = row_stride(src, sh);
    const std::size_t out_row = std::size_t(dw) * 4;

    if (uint64_t(sw) == 2ull * dw && uint64_t(sh) == 2ull * dh) {
        const HalveRow halve = for_path<HalveRow>(path, PW_PATHS(halve_row));
        for (uint32_t y = 0; y < dh; ++y) {
            const uint8_t* r0 = src.data() + std::size_t(2 * y) * stride;
            halve(r0, r0 + stride, out.data() + y * out_row, dw);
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
    return make_preview_rgba(src, sw, sh, dw, dh, best_simd_path());
}

std::vector<uint8_t> make_preview_rgba(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh, SimdPath path) {
    if (dw == 0 || dh == 0 || sw == 0 || sh == 0) return std::vector<uint8_t>(std::size_t(dw) * dh * 4, 255);
    const std::size_t stride = row_stride(src, sh);

    if (sw == dw && sh == dh) {
        std::vector<uint8_t> out(std::size_t(dw) * dh * 4);
        const SwapRow swap = for_path<SwapRow>(path, PW_PATHS(swap_row));
        for (uint32_t y = 0; y < dh; ++y) swap(src.data() + y * stride, out.data() + std::size_t(y) * dw * 4, dw);
        return out;
    }

    std::vector<std::pair<uint32_t, uint32_t>> cols(dw);
    for (uint32_t x = 0; x < dw; ++x) cols[x] = span_of(x, sw, dw);

#if defined(__x86_64__)
    if (path >= SimdPath::Avx2) {
        if (const UniformBoxes u = uniform_boxes(cols, sh, dh); is_3to2(u, cols)) {
            // As below: rows made in a small buffer and appended, so the result is not filled first.
            std::vector<uint8_t> row(std::size_t(dw) * 4);
            std::vector<uint8_t> result;
            result.reserve(std::size_t(dw) * dh * 4);
            for (uint32_t y = 0; y < dh; ++y) {
                const uint8_t* r0 = src.data() + span_of(y, sh, dh).first * stride;
                boxes_3to2_row_avx2(r0, r0 + stride, row.data(), dw);
                result.insert(result.end(), row.begin(), row.end());
            }
            return result;
        }
    }
#endif

    if (const UniformBoxes u = uniform_boxes(cols, sh, dh); u.usable) {
        const ColumnSums column_sums = for_path<ColumnSums>(path, PW_PATHS(column_sums));
        const BoxesRow boxes = for_path<BoxesRow>(path, PW_PATHS(boxes_row));
        // One more column of sums than the source has: a box's two-pixel load at the last
        // column reads it.
        std::vector<uint16_t> acc((std::size_t(sw) + 1) * 4);
        // Rows are made in a small buffer and appended: every byte is written, so the
        // result is not filled first.
        std::vector<uint8_t> row(std::size_t(dw) * 4);
        std::vector<uint8_t> result;
        result.reserve(std::size_t(dw) * dh * 4);
        for (uint32_t y = 0; y < dh; ++y) {
            const uint32_t y0 = span_of(y, sh, dh).first;
            column_sums(src.data() + y0 * stride, stride, u.kh, acc.data(), sw);
            boxes(acc.data(), cols, u.kw, u.kw * u.kh, row.data());
            result.insert(result.end(), row.begin(), row.end());
        }
        return result;
    }

    std::vector<uint8_t> out(std::size_t(dw) * dh * 4, 255);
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
