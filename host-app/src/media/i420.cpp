#include "media/i420.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace parlowind::media {
namespace {

// With the sums of the four pixels s = 4 * mean, the float formula's value is
// (N + 128 * 1024) / 1024 exactly (every step is exact in float), and it is always positive,
// so truncation equals the shift. The vector paths compute the same integers.
constexpr int kUb = 112, kUg = -74, kUr = -38;
constexpr int kVb = -18, kVg = -94, kVr = 112;
constexpr int kChromaBias = 128 * 1024;

// Luma of n pixels. The weighted sum is at most 220 * 255, so 16 bits hold it.
void luma_row_scalar(const uint8_t* src, uint8_t* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, src += 4) {
        const uint16_t sum = static_cast<uint16_t>(uint16_t(66 * src[2]) + uint16_t(129 * src[1]) + uint16_t(25 * src[0]));
        y[i] = static_cast<uint8_t>((sum >> 8) + 16);
    }
}

// Cb and Cr of `blocks` 2 x 2 blocks from two rows.
void chroma_row_scalar(const uint8_t* p0, const uint8_t* p1, uint8_t* u, uint8_t* v, std::size_t blocks) {
    for (std::size_t c = 0; c < blocks; ++c, p0 += 8, p1 += 8) {
        const int sb = p0[0] + p0[4] + p1[0] + p1[4];
        const int sg = p0[1] + p0[5] + p1[1] + p1[5];
        const int sr = p0[2] + p0[6] + p1[2] + p1[6];
        u[c] = static_cast<uint8_t>((kUr * sr + kUg * sg + kUb * sb + kChromaBias) >> 10);
        v[c] = static_cast<uint8_t>((kVr * sr + kVg * sg + kVb * sb + kChromaBias) >> 10);
    }
}

#if defined(__x86_64__)

// Pairs of 32-bit lanes added: [a0+a1, a2+a3, b0+b1, b2+b3] (within each 128-bit half).
inline __m128i pair_sums(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Weighted luma sums of four pixels as 32-bit lanes.
inline __m128i luma4_sse2(const uint8_t* p, __m128i coef) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return pair_sums(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), coef), _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), coef));
}

void luma_row_sse2(const uint8_t* src, uint8_t* y, std::size_t n) {
    const __m128i coef = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
    const __m128i sixteen = _mm_set1_epi16(16);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16, src += 64) {
        const __m128i s0 = _mm_srli_epi32(luma4_sse2(src, coef), 8);
        const __m128i s1 = _mm_srli_epi32(luma4_sse2(src + 16, coef), 8);
        const __m128i s2 = _mm_srli_epi32(luma4_sse2(src + 32, coef), 8);
        const __m128i s3 = _mm_srli_epi32(luma4_sse2(src + 48, coef), 8);
        const __m128i a = _mm_add_epi16(_mm_packs_epi32(s0, s1), sixteen);
        const __m128i b = _mm_add_epi16(_mm_packs_epi32(s2, s3), sixteen);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), _mm_packus_epi16(a, b));
    }
    luma_row_scalar(src, y + i, n - i);
}

// Channel sums of two 2 x 2 blocks (16-bit B, G, R, A each) from 4 pixels of two rows.
inline __m128i block_sums2_sse2(const uint8_t* p0, const uint8_t* p1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));  // columns 0, 1
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));  // columns 2, 3
    return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
}

void chroma_row_sse2(const uint8_t* p0, const uint8_t* p1, uint8_t* u, uint8_t* v, std::size_t blocks) {
    const __m128i cu = _mm_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
    const __m128i cv = _mm_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
    const __m128i bias = _mm_set1_epi32(kChromaBias);
    std::size_t c = 0;
    for (; c + 8 <= blocks; c += 8, p0 += 64, p1 += 64) {
        __m128i us[2], vs[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i b01 = block_sums2_sse2(p0 + 32 * h, p1 + 32 * h);
            const __m128i b23 = block_sums2_sse2(p0 + 32 * h + 16, p1 + 32 * h + 16);
            us[h] = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(b01, cu), _mm_madd_epi16(b23, cu)), bias), 10);
            vs[h] = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(b01, cv), _mm_madd_epi16(b23, cv)), bias), 10);
        }
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(us[0], us[1]), _mm_packs_epi32(vs[0], vs[1]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + c), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + c), _mm_srli_si128(bytes, 8));
    }
    chroma_row_scalar(p0, p1, u + c, v + c, blocks - c);
}

#define PW_AVX2 __attribute__((target("avx2")))

// Luma sums of sixteen pixels as 16-bit lanes: pixels 0-3 8-11 | 4-7 12-15. 129 G does not
// fit a signed byte, but 129 = 256 - 127: with the alpha byte cleared, the byte products
// (24 B - 127 G, 65 R) plus the pixel's own 16-bit halves (B + 256 G, R) give
// (25 B + 129 G, 66 R), and the pairs added the sum. It reaches 56100, past the signed
// range, but every add wraps and the true value is below 65536, so the 16-bit lanes hold it
// exactly as unsigned.
PW_AVX2 inline __m256i weighted_luma8_avx2(const uint8_t* p) {
    const __m256i coef = _mm256_set1_epi32(0x00418118);  // bytes 24, -127, 65, 0
    const __m256i no_alpha = _mm256_set1_epi32(0x00FFFFFF);
    const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), no_alpha);
    return _mm256_add_epi16(_mm256_maddubs_epi16(v, coef), v);
}

PW_AVX2 inline __m256i luma16_avx2(const uint8_t* p) {
    return _mm256_hadd_epi16(weighted_luma8_avx2(p), weighted_luma8_avx2(p + 32));
}

PW_AVX2 void luma_row_avx2(const uint8_t* src, uint8_t* y, std::size_t n) {
    const __m256i sixteen = _mm256_set1_epi16(16);
    // Groups of four pixels come out as 0 2 4 6 | 1 3 5 7: put them back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32, src += 128) {
        const __m256i a = _mm256_add_epi16(_mm256_srli_epi16(luma16_avx2(src), 8), sixteen);
        const __m256i b = _mm256_add_epi16(_mm256_srli_epi16(luma16_avx2(src + 64), 8), sixteen);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), bytes);
    }
    luma_row_sse2(src, y + i, n - i);
}

// Channel sums of four 2 x 2 blocks (16-bit B, G, R, A each) from 8 pixels of two rows:
// the two pixels of a block brought next to each other channel by channel, pairs added by
// a multiply by one, then the rows added.
PW_AVX2 inline __m256i block_sums4_avx2(const uint8_t* p0, const uint8_t* p1) {
    const __m256i pair_up = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                             0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1));
    return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pair_up), ones),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pair_up), ones));
}

PW_AVX2 void chroma_row_avx2(const uint8_t* p0, const uint8_t* p1, uint8_t* u, uint8_t* v, std::size_t blocks) {
    const __m256i cu = _mm256_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
    const __m256i cv = _mm256_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
    const __m256i bias = _mm256_set1_epi32(kChromaBias);
    // The pair sums leave blocks 0 1 4 5 | 2 3 6 7; after the packs each plane's bytes are
    // 0 1 4 5 | 2 3 6 7 in four-byte groups, gathered and then put in order.
    const __m256i gather = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    std::size_t c = 0;
    for (; c + 8 <= blocks; c += 8, p0 += 64, p1 += 64) {
        const __m256i b03 = block_sums4_avx2(p0, p1);
        const __m256i b47 = block_sums4_avx2(p0 + 32, p1 + 32);
        const __m256i us = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(b03, cu), _mm256_madd_epi16(b47, cu)), bias), 10);
        const __m256i vs = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(b03, cv), _mm256_madd_epi16(b47, cv)), bias), 10);
        const __m256i w = _mm256_packs_epi32(us, vs);  // u 0 1 4 5, v 0 1 4 5 | u 2 3 6 7, v 2 3 6 7
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), gather);
        const __m128i planes = _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), order);  // u0-7 v0-7
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + c), planes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + c), _mm_srli_si128(planes, 8));
    }
    chroma_row_sse2(p0, p1, u + c, v + c, blocks - c);
}

#define PW_VNNI __attribute__((target("avx2,avx512vl,avx512vnni")))

// The even and the odd pixels of 16 (two registers): 0 2 8 10 | 4 6 12 14 and 1 3 9 11 | 5 7 13 15.
PW_VNNI inline void even_odd_pixels(const uint8_t* p, __m256i& even, __m256i& odd) {
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    odd = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Cb and Cr of eight 2 x 2 blocks (16 pixels of two rows) as dwords, blocks 0 1 4 5 | 2 3 6 7.
// The coefficients fit signed bytes, so one instruction adds a pixel's three products into
// its dword; with the block's four pixels in the same dword of four registers, the sums are
// the plain path's integers.
PW_VNNI inline void chroma_blocks8_vnni(const uint8_t* p0, const uint8_t* p1, __m256i& us, __m256i& vs) {
    const __m256i cu = _mm256_set1_epi32(0x00DAB670);  // bytes 112, -74, -38, 0
    const __m256i cv = _mm256_set1_epi32(0x0070A2EE);  // bytes -18, -94, 112, 0
    const __m256i bias = _mm256_set1_epi32(kChromaBias);
    __m256i e0, o0, e1, o1;
    even_odd_pixels(p0, e0, o0);
    even_odd_pixels(p1, e1, o1);
    us = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_dpbusd_epi32(bias, e0, cu), o0, cu), e1, cu), o1, cu);
    vs = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_dpbusd_epi32(bias, e0, cv), o0, cv), e1, cv), o1, cv);
    us = _mm256_srai_epi32(us, 10);
    vs = _mm256_srai_epi32(vs, 10);
}

// Cb and Cr of sixteen blocks (32 pixels of two rows).
PW_VNNI inline void chroma16_vnni(const uint8_t* p0, const uint8_t* p1, uint8_t* u, uint8_t* v) {
    __m256i ua, va, ub, vb;
    chroma_blocks8_vnni(p0, p1, ua, va);
    chroma_blocks8_vnni(p0 + 64, p1 + 64, ub, vb);
    // Words u 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15, likewise v; as bytes u v | u v, then the
    // two halves' pairs interleaved.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(ua, ub), _mm256_packs_epi32(va, vb));
    const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi16(lo, hi));
}

// The second row of a pair: its luma and the pair's chroma in one pass, so the source is
// read as one stream (the first row's pixels are still in the cache).
PW_VNNI void second_row_vnni(const uint8_t* p0, const uint8_t* p1, uint8_t* y, uint8_t* u, uint8_t* v,
                             std::size_t n) {
    const __m256i sixteen = _mm256_set1_epi16(16);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32, p0 += 128, p1 += 128) {
        const __m256i a = _mm256_add_epi16(_mm256_srli_epi16(luma16_avx2(p1), 8), sixteen);
        const __m256i b = _mm256_add_epi16(_mm256_srli_epi16(luma16_avx2(p1 + 64), 8), sixteen);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
        chroma16_vnni(p0, p1, u + i / 2, v + i / 2);
    }
    luma_row_sse2(p1, y + i, n - i);
    chroma_row_sse2(p0, p1, u + i / 2, v + i / 2, (n - i) / 2);
}

#endif

}  // namespace

void bgra_to_i420_into(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, uint8_t* out,
                       SimdPath path) {
    const std::size_t w = width, h = height;
    uint8_t* y_plane = out;
    uint8_t* u_plane = out + w * h;
    uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
    const uint8_t* src = bgra.data();
    auto luma = luma_row_scalar;
    auto chroma = chroma_row_scalar;
#if defined(__x86_64__)
    if (path == SimdPath::Sse2) {
        luma = luma_row_sse2;
        chroma = chroma_row_sse2;
    } else if (path == SimdPath::Avx2) {
        luma = luma_row_avx2;
        chroma = chroma_row_avx2;
    }
#else
    (void)path;
#endif
#if defined(__x86_64__)
    if (path == SimdPath::Avx512) {
        for (std::size_t row = 0; row < h; row += 2) {
            const uint8_t* p0 = src + row * w * 4;
            luma_row_avx2(p0, y_plane + row * w, w);
            second_row_vnni(p0, p0 + w * 4, y_plane + (row + 1) * w, u_plane + (row / 2) * (w / 2),
                            v_plane + (row / 2) * (w / 2), w);
        }
        return;
    }
#endif
    // Row pairs: both luma rows, then their chroma, while the rows are still in the cache.
    for (std::size_t row = 0; row < h; row += 2) {
        const uint8_t* p0 = src + row * w * 4;
        const uint8_t* p1 = p0 + w * 4;
        luma(p0, y_plane + row * w, w);
        luma(p1, y_plane + (row + 1) * w, w);
        chroma(p0, p1, u_plane + (row / 2) * (w / 2), v_plane + (row / 2) * (w / 2), w / 2);
    }
}

void bgra_to_i420_into(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, uint8_t* out) {
    bgra_to_i420_into(bgra, width, height, out, best_simd_path());
}

std::vector<uint8_t> bgra_to_i420(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out(static_cast<std::size_t>(width) * height * 3 / 2);
    bgra_to_i420_into(bgra, width, height, out.data());
    return out;
}

}  // namespace parlowind::media
