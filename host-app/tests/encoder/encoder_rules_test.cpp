/*
 * Pins down the exact results of the encoder's helper rules with fixed inputs. The colour
 * conversion is compared byte for byte with a plain float version, reference_i420, on the default
 * path and on each available vector path. The rest are tables and short sequences: splitting an
 * Annex B stream, turning control values into an encoder request, deciding on a rebuild, measuring
 * rates over a window, and fitting picture size and thread count to OpenH264.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/annexb.hpp"
#include "media/encoder_thread.hpp"
#include "media/i420.hpp"
#include "media/simd.hpp"
#include "media/openh264_encoder.hpp"

namespace parlowind::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The conversion exactly as written with 32-bit floats, truncated and limited.
Bytes reference_i420(const Bytes& bgra, uint32_t w, uint32_t h) {
    // Holds a full-size luma plane followed by two chroma planes of a quarter the size. Width and
    // height must be even: 4 x 2 gives 8 + 2 + 2 = 12 bytes.
    Bytes out(std::size_t{w} * h * 3 / 2);
    // Limits first, so the cast stays within a byte, then drops the fraction instead of rounding.
    auto lim = [](float v) { return static_cast<uint8_t>(std::trunc(std::clamp(v, 0.0f, 255.0f))); };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
            float r = p[2], g = p[1], b = p[0];
            // White gives 255 * 220 / 256 + 16 = 235.1, stored as 235. The fourth byte, alpha, is
            // not read.
            out[std::size_t{y} * w + x] = lim((66.0f * r + 129.0f * g + 25.0f * b) / 256.0f + 16.0f);
        }
    uint8_t* u = out.data() + std::size_t{w} * h;
    uint8_t* v = u + (w / 2) * (h / 2);
    for (uint32_t y = 0; y < h; y += 2)
        for (uint32_t x = 0; x < w; x += 2) {
            float r = 0, g = 0, b = 0;
            // Sums the four pixels of a 2 x 2 block, which share one chroma sample. Even sizes
            // keep x + 1 and y + 1 inside the picture.
            for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
                const uint8_t* p = &bgra[(std::size_t{y + dy} * w + x + dx) * 4];
                b += p[0];
                g += p[1];
                r += p[2];
            }
            r /= 4.0f;
            g /= 4.0f;
            b /= 4.0f;
            std::size_t i = (y / 2) * (w / 2) + x / 2;
            // The averages stay fractional until this point; truncating them earlier could change
            // the result. Pure red gives -38 * 255 / 256 + 128 = 90.1 here, so 90, and 239.6 in
            // the other plane, so 239.
            u[i] = lim((-38.0f * r - 74.0f * g + 112.0f * b) / 256.0f + 128.0f);
            v[i] = lim((112.0f * r - 94.0f * g - 18.0f * b) / 256.0f + 128.0f);
        }
    return out;
}

TEST(BgraToI420, IntegerFormIsBitIdenticalToTheFloatFormula) {
    constexpr uint32_t W = 64, H = 48;
    // The fixed seed repeats the same pictures on each run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Bytes px(W * H * 4);
        for (auto& b : px) b = static_cast<uint8_t>(rng());
        if (round == 0) std::fill(px.begin(), px.end(), 255);
        if (round == 1) std::fill(px.begin(), px.end(), 0);
        ASSERT_EQ(bgra_to_i420(px, W, H), reference_i420(px, W, H)) << "round " << round;
    }
}

TEST(BgraToI420, EveryVectorPathIsBitIdenticalOnOddSizes) {
    // All sizes are even, as the chroma planes need. Widths such as 30, 34, 62 and 66 lie just
    // beside multiples of 32, so code working on blocks of pixels must also handle a remainder.
    const std::pair<uint32_t, uint32_t> sizes[] = {{2, 2},  {4, 2},   {6, 4},  {14, 2}, {30, 2}, {34, 6},
                                                   {62, 4}, {66, 2},  {98, 8}, {130, 2}, {1366, 4}, {1920, 2}};
    std::mt19937 rng(11);
    for (SimdPath path : available_simd_paths()) {
        for (const auto& [w, h] : sizes) {
            Bytes px(std::size_t{w} * h * 4);
            for (auto& b : px) b = static_cast<uint8_t>(rng());
            Bytes out(std::size_t{w} * h * 3 / 2);
            bgra_to_i420_into(px, w, h, out.data(), path);
            ASSERT_EQ(out, reference_i420(px, w, h)) << simd_path_name(path) << " " << w << "x" << h;
        }
        // The extremes of every channel, alone and together (the largest and smallest sums).
        for (unsigned mask = 0; mask < 16; ++mask) {
            Bytes px(64 * 2 * 4);
            // Bits 0 to 3 of the mask switch blue, green, red and alpha to 255. Mask 4 is pure
            // red, and mask 8 must come out as black because alpha does not count.
            for (std::size_t i = 0; i < px.size(); ++i) px[i] = (mask >> (i % 4)) & 1 ? 255 : 0;
            Bytes out(64 * 2 * 3 / 2);
            bgra_to_i420_into(px, 64, 2, out.data(), path);
            EXPECT_EQ(out, reference_i420(px, 64, 2)) << simd_path_name(path) << " channels " << mask;
        }
    }
}

TEST(BgraToI420, KnownColoursAndPlaneOrder) {
    // One 2 x 2 block: white ignores alpha; pure red gives Cr high, Cb low.
    Bytes white = {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0};
    EXPECT_EQ(bgra_to_i420(white, 2, 2), (Bytes{235, 235, 235, 235, 128, 128}));
    Bytes red = {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    EXPECT_EQ(bgra_to_i420(red, 2, 2), (Bytes{81, 81, 81, 81, 90, 239}));
}

TEST(SplitAnnexbNals, Table) {
    struct Case {
        Bytes buf;
        std::vector<Bytes> want;
    };
    // Bytes before the first start code are skipped, and empty units are not reported. In the
    // first row the zeros ahead of the second 0, 0, 1 belong to neither unit, while the zero after
    // 0xBB at the very end stays in its unit.
    std::vector<Case> cases = {
        {{0, 0, 1, 0xAA, 0, 0, 0, 0, 1, 0xBB, 0}, {{0xAA}, {0xBB, 0}}},
        {{0x11, 0x22, 0, 0, 0, 1, 0x67, 0x42}, {{0x67, 0x42}}},
        {{0x11, 0x22, 0x33}, {}},
        {{}, {}},
        {{0, 0, 0, 1, 0, 0, 0, 1, 0x65}, {{0x65}}},
        {{0, 0, 1}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> got;
        for (auto nal : split_annexb_nals(c.buf)) got.emplace_back(nal.begin(), nal.end());
        EXPECT_EQ(got, c.want);
    }
}

TEST(EncoderRules, RequestFromControlHasAFloorOf500) {
    EncoderControl c;
    // A result of 500 shows that the target is read, and raised to the floor, while adaptive mode
    // is off; the current value would have given 8000.
    c.target_kbps = 300;
    c.current_kbps = 8000;
    c.fps = 0;
    EncoderRequest r = read_encoder_request(c);
    EXPECT_EQ(r.kbps, 500u);
    EXPECT_EQ(r.fps, 1u);
    c.adaptive = true;
    c.current_kbps = 300;
    EXPECT_EQ(read_encoder_request(c).kbps, 500u);
    c.current_kbps = 4100;
    EXPECT_EQ(read_encoder_request(c).kbps, 4100u);
}

TEST(EncoderRules, RebuildThresholds) {
    // In adaptive mode a bitrate change counts from 20 percent of the built 5000, in either
    // direction: 4000 and 6000 rebuild, while 5999 is only 19.98 percent away. A different frame
    // rate, or a different third flag, rebuilds at any bitrate.
    BuildParams built{1280, 720, 5000, 30, false};
    struct Case {
        EncoderRequest req;
        bool changed;
    };
    std::vector<Case> cases = {
        {{4100, 30, false, true}, false},  // 18 percent
        {{4000, 30, false, true}, true},   // 20 percent
        {{6000, 30, false, true}, true},
        {{5999, 30, false, true}, false},
        {{5001, 30, false, false}, true},  // any change without adaptive mode
        {{5000, 30, false, false}, false},
        {{5000, 60, false, true}, true},
        {{5000, 30, true, false}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(params_changed(c.req, built), c.changed) << c.req.kbps << " " << c.req.fps;
    EXPECT_TRUE(params_changed({500, 1, false, true}, BuildParams{}));  // nothing built yet
}

TEST(EncoderRules, StatisticsWindows) {
    EncoderStats s;
    Instant t0{};
    t0 += 100s;
    // The first update opens the window at its own time; its picture and bytes count too.
    s.update(1000, t0);
    s.update(1000, t0 + 100ms);
    EXPECT_EQ(s.fps, 0u);
    EXPECT_EQ(s.kbps, 0u);
    s.update(1000, t0 + 500ms);  // provisional: 3 pictures in 0.5 s
    EXPECT_EQ(s.fps, 6u);
    EXPECT_EQ(s.kbps, 48u);  // 24000 bits / 0.5 s
    // A provisional reading leaves the window open, so the count goes on. Only the full second
    // below resets it and moves the start.
    EXPECT_EQ(s.count, 3u);
    s.update(2000, t0 + 1000ms);  // full second: 4 pictures, 5000 bytes
    EXPECT_EQ(s.fps, 4u);
    EXPECT_EQ(s.kbps, 40u);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.window_start, t0 + 1000ms);
    s.update(10, t0 + 1100ms);  // the new window keeps the last values until 0.3 s
    EXPECT_EQ(s.fps, 4u);

    EncoderStats half;  // 5 pictures in 2 s: 2.5 rounds away from zero
    // The four pictures all fall before 0.3 s, so no rate is shown yet. The fifth closes the
    // window at 2 s.
    for (auto at : {0ms, 100ms, 200ms, 250ms}) half.update(1, t0 + at);
    EXPECT_EQ(half.fps, 0u);
    half.update(1, t0 + 2000ms);
    EXPECT_EQ(half.fps, 3u);
}

TEST(OpenH264Limits, FitAndThreads) {
    // The limit is 3840 x 2160, turned for portrait pictures, and larger ones shrink in
    // proportion. 4000 x 1000 scales by 0.96 to 3840 x 960, and a 2400 square is bound by the
    // short side, 2160. 8000 x 2 would reach a height of 0.96, but the height stays at 2.
    EXPECT_EQ(openh264_fit(1920, 1080), (PictureSize{1920, 1080}));
    EXPECT_EQ(openh264_fit(3840, 2160), (PictureSize{3840, 2160}));
    EXPECT_EQ(openh264_fit(2160, 3840), (PictureSize{2160, 3840}));
    EXPECT_EQ(openh264_fit(4000, 1000), (PictureSize{3840, 960}));
    EXPECT_EQ(openh264_fit(5120, 2880), (PictureSize{3840, 2160}));
    EXPECT_EQ(openh264_fit(2400, 2400), (PictureSize{2160, 2160}));
    EXPECT_EQ(openh264_fit(8000, 2), (PictureSize{3840, 2}));
    // Zero is recognised before the number is cut to 16 bits: it gives 4, while 65536, which
    // becomes 0 only by the cut, gives 1. The upper limit is 8.
    EXPECT_EQ(openh264_threads(0), 4);
    EXPECT_EQ(openh264_threads(1), 1);
    EXPECT_EQ(openh264_threads(6), 6);
    EXPECT_EQ(openh264_threads(64), 8);
    EXPECT_EQ(openh264_threads(65536), 1);  // taken as a 16-bit number: 0, then at least 1
}

}  // namespace
}  // namespace parlowind::media
