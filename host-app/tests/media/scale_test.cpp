// Size rules, pixel conversions, crop boxes, the source filters and the frame queue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "media/capture.hpp"
#include "media/frame_queue.hpp"
#include "media/scale.hpp"
#include "media/simd.hpp"
#include "media/sources.hpp"

namespace parlowind::media {
namespace {

// Checks the media code that turns captured pixels into encoder and preview images, plus the
// source list, the preview limit and the frame queue. Most tests walk a table of inputs with
// results worked out by hand. The vector code is instead fed random pixels from noise() and must
// match, byte for byte, a slow reference function that works one pixel at a time. Frame tests push
// through the queue and read it back on the same thread, so a frame is already waiting when it is
// asked for. The throttle test computes its instants instead of sleeping, so machine load cannot
// change its results.
struct SizeCase {
    // ew and eh are the expected size. Only the encoder table uses limit; the preview table fills
    // it with 0 and does not read it.
    uint32_t w, h, limit, ew, eh;
};

TEST(EncoderSize, Table) {
    // Sides come out even and never below 2, and a small source is not enlarged. For 640x481 with
    // limit 320 the height is 481 * 320 / 640 = 240.5, which becomes 240; 1365x767 is within its
    // limit and only loses its odd column and row.
    const SizeCase cases[] = {
        {3840, 2160, 1920, 1920, 1080}, {2560, 1440, 1920, 1920, 1080}, {1365, 767, 1920, 1364, 766},
        {1280, 721, 1920, 1280, 720},   {1, 1, 1, 2, 2},                {1, 1, 0, 2, 2},
        {1920, 1080, 1920, 1920, 1080}, {1921, 1080, 1921, 1920, 1080}, {640, 481, 320, 320, 240},
        {300, 200, 640, 300, 200},      {1920, 1080, 640, 640, 360},
    };
    for (const auto& c : cases) {
        // Limits 0 and 1 are raised to 2 before the call, so those rows exercise encoder_size with
        // a limit of 2.
        EXPECT_EQ(encoder_size(c.w, c.h, std::max<uint32_t>(c.limit, 2)), (FrameSize{c.ew, c.eh}))
            << c.w << "x" << c.h << " limit " << c.limit;
    }
}

TEST(PreviewFit, Table) {
    // The box is 1280x800 and the tighter side decides. 1080x1920 is bound by height: 1080 * 800 /
    // 1920 = 450. 3440x1440 is bound by width: 1280 * 1440 / 3440 is about 535.8, cut down to the
    // even 534. 1280x802 is only two rows too high, yet its width drops to 1276.
    const SizeCase cases[] = {
        {1920, 1080, 0, 1280, 720}, {1080, 1920, 0, 450, 800}, {3440, 1440, 0, 1280, 534},
        {2, 2, 0, 2, 2},            {960, 540, 0, 960, 540},   {1280, 800, 0, 1280, 800},
        {1280, 802, 0, 1276, 800},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_fit(c.w, c.h), (FrameSize{c.ew, c.eh})) << c.w << "x" << c.h;
}

// A BGRA image whose pixel (x, y) is (x, y, x + y, 7) in the low bytes.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(std::size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p[(std::size_t(y) * w + x) * 4];
            // The casts wrap at 256, so pixel (256, y) equals pixel (0, y). A comparison cannot
            // notice a shift by exactly 256 columns or rows.
            px[0] = uint8_t(x);
            px[1] = uint8_t(y);
            px[2] = uint8_t(x + y);
            px[3] = 7;
        }
    return p;
}

TEST(ScaleBgra, ExactHalvingTakesTheFloorOfTheBlockMeans) {
    // 4x2 -> 2x1: blocks of values chosen so that the means need rounding down.
    std::vector<uint8_t> src = {
        1, 2, 3, 4,   2, 2, 3, 4,   10, 20, 30, 40, 11, 20, 30, 40,  // row 0
        1, 2, 3, 4,   2, 3, 4, 255, 10, 20, 30, 40, 10, 21, 31, 41,  // row 1
    };
    // Left block: the first channel is (1 + 2 + 1 + 2) / 4 = 1.5, giving 1, and alpha is (4 + 4 +
    // 4 + 255) / 4 = 66.75, giving 66. Alpha is averaged like the colours here, unlike in the
    // preview conversion.
    auto out = scale_bgra(src, 4, 2, 2, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 66, 10, 20, 30, 40}));
}

TEST(ScaleBgra, SameWidthCopiesRows) {
    auto src = pattern(1280, 721);
    auto out = scale_bgra(src, 1280, 721, 1280, 720);
    ASSERT_EQ(out.size(), 1280u * 720 * 4);
    for (uint32_t y : {0u, 1u, 359u, 360u, 719u}) {
        // For y below 720 this gives y itself, for example 719 * 721 / 720 = 719. The odd last
        // source row, 720, is the one dropped.
        const uint32_t sy = uint32_t(uint64_t(y) * 721 / 720);
        EXPECT_EQ(0, std::memcmp(&out[std::size_t(y) * 1280 * 4], &src[std::size_t(sy) * 1280 * 4], 1280 * 4)) << y;
    }
}

TEST(ScaleBgra, NearestNeighbour) {
    auto src = pattern(2560, 1440);
    auto out = scale_bgra(src, 2560, 1440, 1920, 1080);
    ASSERT_EQ(out.size(), 1920u * 1080 * 4);
    for (uint32_t y : {0u, 1u, 2u, 539u, 1079u})
        for (uint32_t x : {0u, 1u, 2u, 3u, 1000u, 1919u}) {
            // Source positions are floored, not rounded: with a ratio of 4/3, x = 2 reads column
            // 2, x = 3 reads column 4 and x = 1919 reads column 2558.
            const uint32_t sx = x * 2560 / 1920, sy = y * 1440 / 1080;
            EXPECT_EQ(0, std::memcmp(&out[(std::size_t(y) * 1920 + x) * 4], &src[(std::size_t(sy) * 2560 + sx) * 4], 4));
        }
    // A target side of zero yields an empty buffer.
    EXPECT_TRUE(scale_bgra(src, 2560, 1440, 0, 10).empty());
}

TEST(MakePreviewRgba, SameSizeSwapsRedAndBlueWithOpaqueAlpha) {
    // The four alpha values differ (0, 9, 100, 255), so passing one through instead of writing 255
    // would show.
    std::vector<uint8_t> src = {1, 2, 3, 0, 4, 5, 6, 9, 7, 8, 9, 100, 10, 11, 12, 255};
    auto out = make_preview_rgba(src, 2, 2, 2, 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
}

TEST(MakePreviewRgba, BoxAverage) {
    // 3x1 -> 2x1: boxes [0,2) and [1,3) (ceil of 1.5 is 2, of 3 is 3).
    std::vector<uint8_t> src = {10, 20, 30, 0, 11, 21, 31, 0, 40, 50, 60, 0};
    // The two boxes share the middle pixel. Blue is (10 + 11) / 2 = 10 and (11 + 40) / 2 = 25
    // after rounding down, and it lands in the third output byte because the order changes to
    // RGBA.
    auto out = make_preview_rgba(src, 3, 1, 2, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{30, 20, 10, 255, 45, 35, 25, 255}));
    // 1920x1080 uniform -> 1280x720 keeps the colour exactly.
    std::vector<uint8_t> big(1920u * 1080 * 4);
    for (std::size_t i = 0; i < big.size(); i += 4) big[i] = 0x30, big[i + 1] = 0x20, big[i + 2] = 0x10, big[i + 3] = 0;
    auto p = make_preview_rgba(big, 1920, 1080, 1280, 720);
    ASSERT_EQ(p.size(), 1280u * 720 * 4);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        // ASSERT rather than EXPECT: a wrong conversion stops at the first bad byte instead of
        // reporting up to 921600 pixels.
        ASSERT_EQ(p[i], 0x10);
        ASSERT_EQ(p[i + 1], 0x20);
        ASSERT_EQ(p[i + 2], 0x30);
        ASSERT_EQ(p[i + 3], 255);
    }
}

// Random BGRA bytes.
std::vector<uint8_t> noise(uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint8_t> v(std::size_t(w) * h * 4);
    // mt19937 gives the same sequence for the same seed, so a failing size fails again with the
    // same bytes.
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// The formulas as written, one pixel at a time.
std::vector<uint8_t> reference_halving(const std::vector<uint8_t>& src, uint32_t sw, uint32_t dw, uint32_t dh) {
    std::vector<uint8_t> out(std::size_t(dw) * dh * 4);
    for (uint32_t y = 0; y < dh; ++y)
        for (uint32_t x = 0; x < dw; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                // Widened to unsigned before adding, since four bytes can sum to 1020. The row
                // length is the source width sw, not the target width.
                auto at = [&](uint32_t sx, uint32_t sy) { return unsigned(src[(std::size_t(sy) * sw + sx) * 4 + c]); };
                // The shift by 2 divides by four and drops the remainder, the rounding the vector
                // paths have to reproduce.
                out[(std::size_t(y) * dw + x) * 4 + c] =
                    uint8_t((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) >> 2);
            }
    return out;
}

std::vector<uint8_t> reference_preview(const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh) {
    // The fill with 255 supplies the alpha; the loop below writes only the three colour bytes.
    std::vector<uint8_t> out(std::size_t(dw) * dh * 4, 255);
    for (uint32_t y = 0; y < dh; ++y)
        for (uint32_t x = 0; x < dw; ++x) {
            uint32_t y0 = y * sh / dh, x0 = x * sw / dw;
            // A box starts at the floor and ends at the ceiling of its exact bounds, holds at
            // least one pixel and stops at the image edge. Neighbouring boxes may overlap. From
            // 1366 to 1280 columns, x = 0 covers [0, 2), two pixels, but x = 14 covers [14, 17),
            // three.
            uint32_t y1 = std::min<uint32_t>(sh, std::max<uint32_t>(uint32_t(std::ceil(double(y + 1) * sh / dh)), y0 + 1));
            uint32_t x1 = std::min<uint32_t>(sw, std::max<uint32_t>(uint32_t(std::ceil(double(x + 1) * sw / dw)), x0 + 1));
            if (sw == dw && sh == dh) y1 = y0 + 1, x1 = x0 + 1;
            uint64_t s[3] = {0, 0, 0};
            for (uint32_t sy = y0; sy < y1; ++sy)
                for (uint32_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 3; ++c) s[c] += src[(std::size_t(sy) * sw + sx) * 4 + c];
            const uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
            uint8_t* o = &out[(std::size_t(y) * dw + x) * 4];
            // The sums are in BGR order and the output is RGBA, hence the index 2 first. The
            // division truncates.
            o[0] = uint8_t(s[2] / n);
            o[1] = uint8_t(s[1] / n);
            o[2] = uint8_t(s[0] / n);
        }
    return out;
}

TEST(ScaleBgra, EveryVectorPathHalvesExactlyAsTheFormula) {
    // These are target sizes; the source is twice as large each way. Odd widths such as 17, 33 and
    // 63 leave pixels over after whole vectors, and 1 to 3 leave next to nothing else.
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 2}, {4, 1}, {5, 3}, {7, 2}, {8, 2}, {9, 1},
                                                   {17, 3}, {33, 2}, {63, 5}, {960, 2}, {961, 3}};
    for (SimdPath path : available_simd_paths()) {
        for (const auto& [dw, dh] : sizes) {
            const auto src = noise(2 * dw, 2 * dh, dw * 31 + dh);
            EXPECT_EQ(scale_bgra(src, 2 * dw, 2 * dh, dw, dh, path), reference_halving(src, 2 * dw, dw, dh))
                << simd_path_name(path) << " " << dw << "x" << dh;
        }
    }
}

TEST(MakePreviewRgba, EveryVectorPathGivesTheFormulasBytes) {
    struct Case {
        uint32_t sw, sh, dw, dh;
    };
    // The ratios cover equal sizes, exact halves, 3 : 2 columns and large boxes. 34x18 to 2x2
    // averages 17 x 9 = 153 pixels, so one channel can sum to 39015.
    const Case cases[] = {
        {1920, 1080, 1280, 720},  // 2 x 2 boxes
        {3840, 2160, 1280, 720},  // 3 x 3 boxes: nine pixels
        {2560, 1440, 1280, 720},  // exact halves
        {1366, 768, 1280, 718},   // boxes of mixed sizes
        {3, 1, 2, 1},     {37, 23, 24, 15}, {641, 361, 427, 240}, {7, 5, 7, 5}, {1, 1, 1, 1},
        {3, 2, 3, 2},     {33, 3, 33, 3},   {1279, 2, 1279, 2},   {20, 20, 5, 5}, {34, 18, 2, 2},
        {45, 12, 30, 8},  {9, 6, 6, 4},     {333, 3, 222, 2},     // 2 x 2 boxes, rows not a whole vector
        {24, 2, 16, 1},   {36, 3, 24, 2},   {27, 8, 18, 4},       // 3 : 2 columns: whole blocks of 8, a rest of 2
        {1926, 1083, 1284, 722},                                  // 3 : 2 in both, rows of 1.5
    };
    for (SimdPath path : available_simd_paths()) {
        for (const auto& c : cases) {
            // The seed depends only on the case, so all paths are given the same pixels and a
            // mismatch on one of them points at that path.
            const auto src = noise(c.sw, c.sh, c.sw * 7 + c.dh);
            EXPECT_EQ(make_preview_rgba(src, c.sw, c.sh, c.dw, c.dh, path), reference_preview(src, c.sw, c.sh, c.dw, c.dh))
                << simd_path_name(path) << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    }
}

TEST(FrameHandler, CopiesTheCropBoxOpaqueIntoBuffersThatAreReused) {
    // A 6 x 3 frame with rows of 8 pixels (stride 32), alpha 0 everywhere.
    std::vector<uint8_t> data(32 * 3);
    // Each colour byte holds its own offset (0 to 95), and the two padding pixels of a row are
    // filled as well, so a wrong column, row or stride changes the result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i % 4 == 3) ? 0 : uint8_t(i);
    // The null last field means nobody lends the memory, so the handler has to copy the pixels.
    const x11::FrameView view{data.data(), 6, 3, 32, nullptr};
    auto [tx, rx] = make_frame_queue();
    // The crop starts at half the width and is half as wide: columns 3 to 5 of 6, at full height.
    FrameHandlerState state{std::move(tx), CropRect{0.5f, 0.0f, 0.5f, 1.0f}};
    ASSERT_TRUE(on_frame_arrived(state, view));
    auto first = rx.recv_for(std::chrono::seconds(1));
    ASSERT_EQ(first.status, RecvStatus::Ok);
    ASSERT_EQ(first.value->width, 3u);
    ASSERT_EQ(first.value->height, 3u);
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 3; x < 6; ++x)
            for (uint32_t c = 0; c < 4; ++c) expected.push_back(c == 3 ? 255 : data[y * 32 + x * 4 + c]);
    EXPECT_EQ(first.value->pixels->to_vector(), expected);

    // The buffer comes back to the pool when the last holder lets go, and is used again.
    const void* buffer = first.value->pixels->data();
    // A second holder, so that dropping the frame alone must not return the buffer to the pool.
    Pixels held = first.value->pixels;
    first.value.reset();
    EXPECT_EQ(state.pool->idle(), 0u) << "still held";
    held.reset();
    EXPECT_EQ(state.pool->idle(), 1u);
    ASSERT_TRUE(on_frame_arrived(state, view));
    auto second = rx.recv_for(std::chrono::seconds(1));
    ASSERT_EQ(second.status, RecvStatus::Ok);
    // The same address proves that the idle buffer was taken again instead of a new one being
    // allocated.
    EXPECT_EQ(second.value->pixels->data(), buffer);
    EXPECT_EQ(second.value->pixels->to_vector(), expected);

    // Never more than a few idle buffers; those outliving the pool are simply freed.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> many;
    // All ten are alive together, so they are ten separate buffers. Clearing the list hands them
    // all back, and the pool keeps four.
    for (int i = 0; i < 10; ++i) many.push_back(state.pool->take(64));
    many.clear();
    EXPECT_EQ(state.pool->idle(), 4u);
    auto orphan = state.pool->take(64);
    // The order matters: the pool goes first, so releasing orphan has to work without it.
    state.pool.reset();
    orphan.reset();  // no pool to go back to: freed (the leak checker would tell)
}

TEST(FrameHandler, KeepsLentMemoryWhenTheWholeFrameIsTakenAndCopiesOtherwise) {
    struct Case {
        const char* name;
        uint32_t width, height;
        std::size_t stride;
        std::optional<CropRect> crop;
        bool kept;
    };
    // Memory is kept only when rows are tight (6 * 4 = 24 bytes) and nothing is cropped. A kept
    // frame also keeps its alpha of 7, while a copied one gets 255.
    const Case cases[] = {
        {"whole frame, tight rows", 6, 3, 24, std::nullopt, true},
        {"rows with padding", 6, 3, 32, std::nullopt, false},
        {"a crop", 6, 3, 24, CropRect{0.5f, 0.0f, 0.5f, 1.0f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.stride * c.height);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i % 4 == 3) ? 7 : uint8_t(i);
        // The int carries no pixels. It stands for ownership of the lent memory, and the weak
        // pointer shows when the last owner has let go.
        auto lent = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = lent;
        auto [tx, rx] = make_frame_queue();
        FrameHandlerState state{std::move(tx), c.crop};
        // lent is moved into a temporary view that dies with this statement. After it, only a
        // frame that kept the memory can still own it.
        ASSERT_TRUE(on_frame_arrived(state, x11::FrameView{data.data(), c.width, c.height, c.stride, std::move(lent)}));
        auto got = rx.recv_for(std::chrono::seconds(1));
        ASSERT_EQ(got.status, RecvStatus::Ok);
        const CropBox box = crop_box(c.width, c.height, c.crop);
        std::vector<uint8_t> expected;
        for (uint32_t y = box.top; y < box.bottom; ++y)
            for (uint32_t x = box.left; x < box.right; ++x)
                for (uint32_t ch = 0; ch < 4; ++ch)
                    expected.push_back(ch == 3 && !c.kept ? 255 : data[y * c.stride + x * 4 + ch]);
        EXPECT_EQ(got.value->pixels->to_vector(), expected);
        // Equal addresses mean the frame points into the lent memory; a copy lives elsewhere.
        EXPECT_EQ(got.value->pixels->data() == data.data(), c.kept);
        // Lent memory stays lent exactly as long as a frame uses it.
        EXPECT_EQ(watch.expired(), !c.kept);
        got.value.reset();
        EXPECT_TRUE(watch.expired());
    }
}

TEST(CropBox, Table) {
    struct Case {
        std::optional<CropRect> crop;
        CropBox box;
    };
    // The start is rounded down and the end up: 0.3333 * 1920 = 639.9 gives 639, and 0.6666 * 1920
    // = 1279.9 gives 1280. A start at the far edge is pulled back to leave one pixel. A negative
    // start is cut only after the end is computed: -0.5 + 0.75 = 0.25 ends at 480.
    const Case cases[] = {
        {std::nullopt, {0, 0, 1920, 1080}},
        {CropRect{0.25f, 0.25f, 0.5f, 0.5f}, {480, 270, 1440, 810}},
        {CropRect{1.0f, 0.0f, 0.5f, 1.0f}, {1919, 0, 1920, 1080}},  // one pixel wide at the right edge
        {CropRect{0.5f, 0.5f, 0.9f, 0.9f}, {960, 540, 1920, 1080}},  // cut at the frame's edge
        {CropRect{0.1f, 0.1f, 0.0f, 0.5f}, {0, 0, 1920, 1080}},      // w 0: no crop
        {CropRect{0.1f, 0.1f, 0.5f, -1.0f}, {0, 0, 1920, 1080}},     // h < 0: no crop
        {CropRect{-0.5f, -0.5f, 0.75f, 0.75f}, {0, 0, 480, 270}},
        {CropRect{0.3333f, 0.0f, 0.3333f, 1.0f}, {639, 0, 1280, 1080}},
        {CropRect{0.5f, 1.0f, 0.5f, 0.5f}, {960, 1079, 1920, 1080}},
    };
    for (const auto& c : cases) {
        const CropBox b = crop_box(1920, 1080, c.crop);
        // The message prints -9 as x when the case has no crop.
        EXPECT_EQ(b, c.box) << (c.crop ? c.crop->x : -9) << " " << b.left << "," << b.top << "," << b.right << ","
                            << b.bottom;
    }
}

// Steps of one capture thread's preview limit (33 ms): frames arriving and the thread waking.
TEST(PreviewThrottle, SkippedFrameIsPreviewedOnceTheIntervalHasPassed) {
    using std::chrono::milliseconds;
    enum Kind { Frame, Wake };
    struct Step {
        Kind kind;
        int at_ms;
        bool preview;  // previewed at this step
        int due_ms;    // when a skipped frame becomes due afterwards; -1 none
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The interval runs from the last preview actually made, not from when it was due: a trailing
    // preview due at 33 but made at 35 moves the next one to 35 + 33 = 68. Reaching the due time
    // exactly counts as passed. A frame previewed at once also clears the pending one, so the wake
    // at 70 finds nothing.
    const Case cases[] = {
        {"first frame at once", {{Frame, 0, true, -1}, {Wake, 500, false, -1}}},
        {"frame 26 ms after a preview waits for 33 ms",
         {{Frame, 0, true, -1}, {Frame, 26, false, 33}, {Wake, 32, false, 33}, {Wake, 33, true, -1},
          {Wake, 600, false, -1}}},
        {"two skipped frames give one trailing preview",
         {{Frame, 0, true, -1}, {Frame, 10, false, 33}, {Frame, 20, false, 33}, {Wake, 40, true, -1},
          {Wake, 80, false, -1}}},
        {"frame 33 ms after a preview goes at once", {{Frame, 0, true, -1}, {Frame, 33, true, -1}}},
        {"a trailing preview restarts the interval",
         {{Frame, 0, true, -1}, {Frame, 5, false, 33}, {Wake, 35, true, -1}, {Frame, 50, false, 68},
          {Frame, 68, true, -1}}},
        {"a new frame past the interval takes the pending one's place",
         {{Frame, 0, true, -1}, {Frame, 30, false, 33}, {Frame, 34, true, -1}, {Wake, 70, false, -1}}},
    };
    const Instant t0 = Clock::now();
    for (const auto& c : cases) {
        PreviewThrottle throttle(milliseconds(33), t0);
        for (const auto& s : c.steps) {
            const Instant at = t0 + milliseconds(s.at_ms);
            // Both calls change the throttle's state, so the steps of a case must run in order on
            // one throttle, and each step makes exactly one of them.
            const bool previewed = s.kind == Frame ? throttle.on_frame(at) : throttle.take_due(at);
            EXPECT_EQ(previewed, s.preview) << c.name << " at " << s.at_ms;
            const auto due = throttle.due_at();
            EXPECT_EQ(due.has_value(), s.due_ms >= 0) << c.name << " at " << s.at_ms;
            // The check above does not stop the test, so an empty due time must not be
            // dereferenced here.
            if (due && s.due_ms >= 0) {
                EXPECT_EQ(*due, t0 + milliseconds(s.due_ms)) << c.name << " at " << s.at_ms;
            }
        }
    }
}

TEST(CapturePoll, TimeOutKeepsTheDeadlineToTheNanosecondUpToOneSecond) {
    using namespace std::chrono;
    struct Case {
        steady_clock::duration left;
        time_t sec;
        long nsec;
    };
    // A deadline already past gives zero, not a negative wait. 1001us stays 1001000 ns instead of
    // being rounded to milliseconds. Anything over one second is cut to exactly 1 s, which goes
    // into tv_sec because tv_nsec must stay below a second.
    const Case cases[] = {
        {-5ms, 0, 0},          {0ns, 0, 0},  {1ns, 0, 1},           {999us, 0, 999000},
        {1001us, 0, 1001000},  {33333333ns, 0, 33333333}, {999999999ns, 0, 999999999},
        {1s, 1, 0},            {1s + 1ns, 1, 0},          {5s, 1, 0},
    };
    for (const auto& c : cases) {
        const timespec t = x11::poll_timeout(c.left);
        EXPECT_EQ(t.tv_sec, c.sec) << duration_cast<nanoseconds>(c.left).count() << " ns";
        EXPECT_EQ(t.tv_nsec, c.nsec) << duration_cast<nanoseconds>(c.left).count() << " ns";
    }
}

TEST(SourceList, FiltersTitles) {
    struct Case {
        const char* title;
        bool listed;
    };
    // "Desktop" is refused only as the whole title and "REPORT" only in capitals, while the
    // program's own name is refused anywhere and in any case. The shortest titles fit a minimum of
    // three bytes after trimming, not three characters: the single two-byte letter is out, but two
    // of them (four bytes) are in.
    const Case cases[] = {
        {"  Notes  ", true},        {"Parlowind 0.2.0", false},   {"my PARLOWIND host", false},
        {"Program Manager", false}, {"NVIDIA Overlay", false},    {"Рабочий стол", false},
        {"  РАБОЧИЙ СТОЛ ", false}, {"Desktop", false},           {"Desktop notes", true},
        {"Report", true},           {"REPORT", false},            {"ab", false},
        {"abc", true},              {"Ж", false},                 {"Жу", true},
        {"\u2003\u00a0xy\u3000", false}, {"Default IME", false},  {"Microsoft Text Input Application", false},
    };
    std::vector<x11::Target> targets;
    targets.push_back({false, 11, "", 0, 0, 1920, 1080});
    uint32_t id = 100;
    for (const auto& c : cases) targets.push_back({true, id++, c.title, 0, 0, 10, 10});
    // The second monitor comes after all the windows on purpose: the list must still put both
    // monitors first and number them in their order of arrival.
    targets.push_back({false, 12, "", 1920, 0, 1920, 1080});
    const auto list = build_source_list(targets);
    std::vector<CaptureSource> expected = {{"Экран 1", 11, false}, {"Экран 2", 12, false}};
    id = 100;
    for (const auto& c : cases) {
        if (c.listed) expected.push_back({trim_unicode(c.title), id, true});
        // Counted for refused titles too, so that the ids stay in step with the targets made
        // above.
        ++id;
    }
    EXPECT_EQ(list, expected);
    // The expected labels were built with trim_unicode itself, so one label is also checked
    // against plain text.
    EXPECT_EQ(expected[2].label, "Notes");
}

TEST(SourceList, UnicodeTrimAndLowerCase) {
    EXPECT_EQ(trim_unicode("\u00a0\t Привет мир \u2003\n"), "Привет мир");
    EXPECT_EQ(lower_unicode("РАБОЧИЙ Стол"), "рабочий стол");
    // The first capital sigma becomes the ordinary letter and the one ending the word becomes the
    // final form, so letters cannot be mapped without looking at their neighbours.
    EXPECT_EQ(lower_unicode("ÄÖÜ ΣΑΣ"), "äöü σας");  // final sigma by the full mapping
    EXPECT_EQ(trim_unicode(""), "");
}

// The width serves as the frame's number. The buffer is four bytes whatever the width, so these
// frames must not be read as images.
CapturedFrame numbered(uint32_t n) {
    CapturedFrame f;
    f.width = n;
    f.height = 1;
    f.pixels = std::make_shared<const PixelBuffer>(std::vector<uint8_t>(4, uint8_t(n)));
    return f;
}

TEST(FrameQueue, KeepsTheNewestTwoInOrder) {
    auto [tx, rx] = make_frame_queue();
    // Each push succeeds although frames 1 to 3 are displaced: the result says that the receiver
    // is still there, not that the frame will be read.
    for (uint32_t n = 1; n <= 5; ++n) EXPECT_TRUE(tx.push(numbered(n)));
    auto a = rx.recv_for(std::chrono::milliseconds(10));
    auto b = rx.recv_for(std::chrono::milliseconds(10));
    auto c = rx.recv_for(std::chrono::milliseconds(10));
    ASSERT_EQ(a.status, RecvStatus::Ok);
    ASSERT_EQ(b.status, RecvStatus::Ok);
    EXPECT_EQ(a.value->width, 4u);
    EXPECT_EQ(b.value->width, 5u);
    // The sender is still alive, so an empty queue times out instead of reporting that it is
    // closed.
    EXPECT_EQ(c.status, RecvStatus::Timeout);
    rx.close();
    EXPECT_FALSE(tx.push(numbered(6)));
}

TEST(FrameQueue, ClosesWhenTheHandlerGoes) {
    auto [tx, rx] = make_frame_queue();
    tx.push(numbered(1));
    { auto gone = std::move(tx); }
    // A frame queued before the sender went is still delivered; the closing shows only once the
    // queue is empty.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)).status, RecvStatus::Ok);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)).status, RecvStatus::Closed);
}

}  // namespace
}  // namespace parlowind::media
