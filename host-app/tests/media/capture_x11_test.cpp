// Capture under a real X server: exact pixels after capture, crop and scale; previews; the
// still-screen repeat; restarts; a closed window and a vanished server ending the capture
// while the process goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

#include "common/status_out.hpp"
#include "media/capture.hpp"
#include "media/scale.hpp"
#include "media/sources.hpp"
#include "xvfb.hpp"

namespace parlowind::media {
namespace {

using namespace std::chrono_literals;
using test::XClient;
using test::Xvfb;

// BGRA bytes at (x, y) as 0xRRGGBB (the alpha byte of a frame is not read by anyone).
uint32_t rgb_at(std::span<const uint8_t> bgra, uint32_t width, uint32_t x, uint32_t y) {
    // Rows are packed with no padding, so at width 1920 pixel (100, 100) starts at byte (100 *
    // 1920 + 100) * 4 = 768400. The width passed must be the frame's own, or the index lands on
    // another pixel.
    const uint8_t* p = &bgra[(std::size_t(y) * width + x) * 4];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Previews store red first, unlike the BGRA frames. The alpha byte is checked here as well, so
// each colour check on a preview also proves that pixel opaque.
uint32_t rgba_at(const PreviewImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = &img.rgba[(std::size_t(y) * img.width + x) * 4];
    EXPECT_EQ(p[3], 255) << x << "," << y;
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Counts occurrences of the text anywhere in the output, not whole lines, so a prefix such as
// "PREVIEW_SIZE=" works. The text must not be empty: pos would then stop advancing and the loop
// would not end.
std::size_t count_lines(const std::string& out, const std::string& line) {
    std::size_t n = 0, pos = 0;
    while ((pos = out.find(line, pos)) != std::string::npos) ++n, pos += line.size();
    return n;
}

// In each of these colours the three channels differ, so swapped channels give a wrong value
// instead of passing by chance.
constexpr uint32_t kRoot = 0x102030;
constexpr uint32_t kRed = 0xC01020, kGreen = 0x20C040, kBlue = 0x3040E0, kYellow = 0xE0D010;

// A fresh fixture is built for each test, so windows, monitors and root colour set by one test do
// not reach the next.
class CaptureX11 : public ::testing::Test {
protected:
    void SetUp() override {
        x_.set_root_colour(kRoot);
        // Cursor out of the way of the checked pixels.
        x_.warp_pointer(1915, 1075);
    }

    // A 400x300 window at (x, y) with four coloured quadrants.
    xcb_window_t quadrants(int16_t x, int16_t y, const std::string& title = "Quadrants") {
        // The parent itself is the red quadrant: the three children cover the rest and are placed
        // relative to it. With the window at (100, 100), green starts at (300, 100), blue at (100,
        // 250) and yellow at (300, 250).
        xcb_window_t w = x_.window(x, y, 400, 300, kRed, title);
        x_.child(w, 200, 0, 200, 150, kGreen);
        x_.child(w, 0, 150, 200, 150, kBlue);
        x_.child(w, 200, 150, 200, 150, kYellow);
        return w;
    }

    // Takes the first listed target and expects it to be a monitor, also when the test has already
    // opened windows.
    x11::Target monitor() {
        auto targets = x11::list_targets();
        EXPECT_FALSE(targets.empty());
        EXPECT_FALSE(targets.front().is_window);
        return targets.front();
    }

    // Owns the capture thread and the receiving end of its channels. The destructor raises the
    // stop flag, closes the frame channel that nobody will drain any more, and then joins;
    // destroying a thread that is still joinable would terminate the program. Tests that have
    // joined the thread themselves are covered by the joinable check.
    struct Run {
        std::thread thread;
        Receiver<CapturedFrame> frames;
        Receiver<PreviewPtr> previews;
        Receiver<SessionEvent> events;
        // Shared by pointer: the thread gets its own copy of the pointer, and both sides see the
        // same flag.
        SharedBool stop = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<EncoderControl> control;
        ~Run() {
            stop->store(true);
            frames.close();
            if (thread.joinable()) thread.join();
        }
    };

    // capture_thread_main on its own thread, with a 1-slot encoder channel the test drains.
    std::unique_ptr<Run> run(CaptureConfig config, uint32_t max_width = 1920, uint32_t fps = 30) {
        // Held by unique_ptr so that a test can end the capture at a chosen point with reset(),
        // for instance before it reads the captured output.
        auto r = std::make_unique<Run>();
        // A config that names no window and has id 0 stands for the first monitor; window configs
        // pass through untouched, even with a stale id.
        if (!config.source_is_window && config.source_id == 0) config.source_id = monitor().id;
        StartRequest req;
        req.capture = config;
        // The arguments win over any width and rate already in the config.
        req.capture.max_width = max_width;
        req.capture.fps = fps;
        // Made from the same request as the thread's config, so the two agree at the start and a
        // later set_video is a real change.
        r->control = EncoderControl::create(req);
        // With one slot for frames, a test that waits for something else has to keep receiving, as
        // the loops below do.
        auto [ftx, frx] = make_channel<CapturedFrame>(1);
        auto [ptx, prx] = make_channel<PreviewPtr>(2);
        auto [etx, erx] = make_channel<SessionEvent>();
        r->frames = std::move(frx);
        r->previews = std::move(prx);
        r->events = std::move(erx);
        // The senders move into the thread and the receivers stay in Run, so each channel has one
        // end on each side. The config is copied, which leaves the control as the way to change
        // settings later.
        r->thread = std::thread(capture_thread_main, req.capture, std::move(ftx), std::move(ptx), std::move(etx),
                                r->stop, r->control);
        return r;
    }

    // Drains frames and collects status lines until the capture ends with an error (or 10 s
    // pass; then the thread is stopped so that a failing test does not hang).
    static std::vector<std::string> statuses_until_error(Run& r) {
        std::vector<std::string> seen;
        const auto until = std::chrono::steady_clock::now() + 10s;
        // Each turn takes at most one frame, to keep the one-slot channel moving, and then empties
        // the event queue.
        while (std::chrono::steady_clock::now() < until) {
            (void)r.frames.recv_for(100ms);
            for (auto& s : statuses(r.events)) seen.push_back(s);
            // rfind with position 0 can match only at the start, so this is a "begins with" test.
            // It looks at the newest line alone: the error is expected to be the last event of a
            // capture.
            if (!seen.empty() && seen.back().rfind("ERROR", 0) == 0) return seen;
        }
        // On a timeout the flag lets the caller's join return; the lines handed back do not end in
        // an error, so the caller's check of the last one fails.
        r.stop->store(true);
        return seen;
    }

    // Takes whatever is queued without waiting, so a second call returns just the events that came
    // since the first. Errors get the prefix "ERROR " to tell them from status texts; events of
    // other kinds are dropped.
    static std::vector<std::string> statuses(Receiver<SessionEvent>& events) {
        std::vector<std::string> out;
        for (;;) {
            auto e = events.try_recv();
            if (e.status != RecvStatus::Ok) return out;
            if (auto s = e.value->get<SessionEvent::Status>()) out.push_back(s->text);
            if (auto s = e.value->get<SessionEvent::Error>()) out.push_back("ERROR " + s->text);
        }
    }

    // Declared before the client, so the server is constructed first and destroyed last, and the
    // client's connection lies within its lifetime.
    Xvfb xvfb_;
    XClient x_;
};

// When no frame comes within 5 s the test is marked as failed, but it goes on with a default-made
// frame; callers assert the size before they read pixels.
CapturedFrame first_frame(CaptureSession& s) {
    auto r = s.frames.recv_for(5s);
    EXPECT_EQ(r.status, RecvStatus::Ok);
    return r.value.value_or(CapturedFrame{});
}

TEST_F(CaptureX11, MonitorFrameHasExactColoursAndSize) {
    quadrants(100, 100);
    auto session = start_capture_session(monitor(), false, CaptureConfig{}, 30);
    ASSERT_TRUE(session) << session.error();
    const CapturedFrame f = first_frame(*session);
    // Asked after the first frame, when a grab has shown which way the pixels really come.
    EXPECT_TRUE(session->capture->uses_shared_memory());
    session->stop();
    ASSERT_EQ(f.width, 1920u);
    ASSERT_EQ(f.height, 1080u);
    ASSERT_EQ(f.pixels->size(), 1920u * 1080 * 4);
    const auto& px = *f.pixels;
    EXPECT_EQ(rgb_at(px, 1920, 0, 0), kRoot);
    // The window covers x 100..499 and y 100..399. The points sit on both sides of its corners and
    // of the quadrant edges, so a picture shifted by one pixel fails: (99, 99) and (500, 400) are
    // root, (100, 100) and (499, 399) are window.
    EXPECT_EQ(rgb_at(px, 1920, 99, 99), kRoot);
    EXPECT_EQ(rgb_at(px, 1920, 100, 100), kRed);
    EXPECT_EQ(rgb_at(px, 1920, 299, 249), kRed);
    EXPECT_EQ(rgb_at(px, 1920, 300, 100), kGreen);
    EXPECT_EQ(rgb_at(px, 1920, 100, 250), kBlue);
    EXPECT_EQ(rgb_at(px, 1920, 499, 399), kYellow);
    EXPECT_EQ(rgb_at(px, 1920, 500, 400), kRoot);
    EXPECT_EQ(rgb_at(px, 1920, 1800, 1000), kRoot);
}

TEST_F(CaptureX11, CropCutsTheBoxOutOfTheFrame) {
    quadrants(480, 270);  // the crop's top-left corner
    CaptureConfig config;
    // Fractions of the frame: 0.25 * 1920 = 480 and 0.25 * 1080 = 270 give the corner, and halves
    // give 960x540. The window's corner therefore lands on (0, 0) of the crop.
    config.crop = CropRect{0.25f, 0.25f, 0.5f, 0.5f};
    auto session = start_capture_session(monitor(), false, config, 30);
    ASSERT_TRUE(session) << session.error();
    const CapturedFrame f = first_frame(*session);
    session->stop();
    ASSERT_EQ(f.width, 960u);
    ASSERT_EQ(f.height, 540u);
    EXPECT_EQ(rgb_at(*f.pixels, 960, 0, 0), kRed);
    EXPECT_EQ(rgb_at(*f.pixels, 960, 200, 0), kGreen);
    EXPECT_EQ(rgb_at(*f.pixels, 960, 0, 150), kBlue);
    EXPECT_EQ(rgb_at(*f.pixels, 960, 399, 299), kYellow);
    EXPECT_EQ(rgb_at(*f.pixels, 960, 400, 300), kRoot);
    EXPECT_EQ(rgb_at(*f.pixels, 960, 959, 539), kRoot);

    // One pixel wide at the right edge.
    config.crop = CropRect{1.0f, 0.0f, 0.5f, 1.0f};
    // A left edge of 1.0 leaves no room for the asked half width, yet the result must be a frame
    // one column wide and not an empty one.
    auto edge = start_capture_session(monitor(), true, config, 30);
    ASSERT_TRUE(edge) << edge.error();
    const CapturedFrame e = first_frame(*edge);
    edge->stop();
    EXPECT_EQ(e.width, 1u);
    EXPECT_EQ(e.height, 1080u);
    EXPECT_EQ(e.pixels->size(), 1080u * 4);
}

TEST_F(CaptureX11, WindowCaptureGivesTheWindowsOwnPixels) {
    const xcb_window_t w = quadrants(300, 200);
    // In the captured window's own coordinates the cover hides x 50..249 and y 50..249.
    x_.window(350, 250, 200, 200, 0xFFFFFF, "Cover");  // lies on top of the captured window
    auto targets = x11::list_targets();
    auto it = std::find_if(targets.begin(), targets.end(), [&](const x11::Target& t) { return t.id == w; });
    ASSERT_NE(it, targets.end());
    auto session = start_capture_session(*it, false, CaptureConfig{}, 30);
    ASSERT_TRUE(session) << session.error();
    const CapturedFrame f = first_frame(*session);
    session->stop();
    ASSERT_EQ(f.width, 400u);
    ASSERT_EQ(f.height, 300u);
    EXPECT_EQ(rgb_at(*f.pixels, 400, 0, 0), kRed);
    EXPECT_EQ(rgb_at(*f.pixels, 400, 100, 100), kRed);  // under the cover
    // The first column to the right of the cover.
    EXPECT_EQ(rgb_at(*f.pixels, 400, 250, 100), kGreen);
    // This point lies under the cover too, in another quadrant.
    EXPECT_EQ(rgb_at(*f.pixels, 400, 100, 200), kBlue);
    EXPECT_EQ(rgb_at(*f.pixels, 400, 399, 299), kYellow);
}

TEST_F(CaptureX11, CursorIsDrawnAndItsMoveMakesANewFrame) {
    // Moved before the session starts, so that the first frame already shows the cursor.
    x_.warp_pointer(800, 500);
    auto session = start_capture_session(monitor(), false, CaptureConfig{}, 30);
    ASSERT_TRUE(session) << session.error();
    const CapturedFrame f = first_frame(*session);
    int differing = 0;
    for (uint32_t y = 480; y < 520; ++y)
        for (uint32_t x = 780; x < 820; ++x) differing += rgb_at(*f.pixels, 1920, x, y) != kRoot;
    // The shape of the cursor is up to the server, so the test asks for some changed pixels and
    // not for a given picture.
    EXPECT_GT(differing, 10);

    // Nothing else on the screen changes, so the next frame can be due to the pointer alone.
    x_.warp_pointer(1915, 1075);
    auto next = session->frames.recv_for(3s);
    session->stop();
    ASSERT_EQ(next.status, RecvStatus::Ok);
    for (uint32_t y = 480; y < 520; ++y)
        for (uint32_t x = 780; x < 820; ++x) ASSERT_EQ(rgb_at(*next.value->pixels, 1920, x, y), kRoot);
    // The first frame, still held, kept its picture.
    int still = 0;
    for (uint32_t y = 480; y < 520; ++y)
        for (uint32_t x = 780; x < 820; ++x) still += rgb_at(*f.pixels, 1920, x, y) != kRoot;
    // The same count as before means that grabbing the second frame did not write into the buffer
    // of the first.
    EXPECT_EQ(still, differing);
}

TEST_F(CaptureX11, FramesStillHeldKeepTheirPicturesWhileNewOnesAreGrabbed) {
    x_.warp_pointer(1915, 1075);
    x_.set_root_colour(kRed);
    auto session = start_capture_session(monitor(), false, CaptureConfig{}, 30);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->capture->uses_shared_memory());
    // Every frame is held on to while the screen changes colour again and again.
    std::vector<CapturedFrame> held;
    // Runs parallel to held: colours[i] is the centre pixel of held[i] at the moment it arrived.
    std::vector<uint32_t> colours;
    // Red is already on the screen, so the first turn is met by the first frame. Red and green
    // come round again at the end, after several buffers have been handed out.
    for (uint32_t colour : {kRed, kGreen, kBlue, kYellow, kRoot, kRed, kGreen}) {
        x_.set_root_colour(colour);
        bool seen = false;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!seen && std::chrono::steady_clock::now() < until) {
            auto r = session->frames.recv_for(1s);
            // A timeout is not a failure yet; the 10 s limit decides.
            if (r.status != RecvStatus::Ok) continue;
            const uint32_t got = rgb_at(*r.value->pixels, 1920, 960, 540);
            // The pixel is read before this line, since the move empties the received frame.
            // Frames that still show the previous colour are kept as well.
            held.push_back(std::move(*r.value));
            colours.push_back(got);
            seen = got == colour;
        }
        ASSERT_TRUE(seen) << std::hex << colour;
    }
    // The pictures are compared after the stop, so they must outlive the session too.
    session->stop();
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto& px = *held[i].pixels;
        // Three spots far apart, so that a buffer overwritten in part is noticed as well.
        ASSERT_EQ(rgb_at(px, 1920, 960, 540), colours[i]) << i;
        EXPECT_EQ(rgb_at(px, 1920, 0, 0), colours[i]) << i;
        EXPECT_EQ(rgb_at(px, 1920, 1800, 1000), colours[i]) << i;
    }
}

TEST_F(CaptureX11, CaptureThreadScalesAndSendsFittedPreviews) {
    quadrants(0, 0);
    ::testing::internal::CaptureStdout();
    auto r = run(CaptureConfig{}, 960);
    auto f = r->frames.recv_for(5s);
    auto p = r->previews.recv_for(5s);
    // Joins the thread before the output is read, so no line is cut off or missing. The frame and
    // the preview already received stay valid.
    r.reset();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(f.status, RecvStatus::Ok);
    ASSERT_EQ(p.status, RecvStatus::Ok);
    // 1920x1080 halved by 2x2 means of uniform blocks: the colours stay exact.
    ASSERT_EQ(f.value->width, 960u);
    ASSERT_EQ(f.value->height, 540u);
    EXPECT_EQ(rgb_at(*f.value->pixels, 960, 0, 0), kRed);
    // Pixel (100, 0) is the mean of source columns 200 and 201, the first green ones. Likewise
    // (199, 149) comes from the last yellow block and (200, 150) from the first block past the
    // window.
    EXPECT_EQ(rgb_at(*f.value->pixels, 960, 100, 0), kGreen);
    EXPECT_EQ(rgb_at(*f.value->pixels, 960, 0, 75), kBlue);
    EXPECT_EQ(rgb_at(*f.value->pixels, 960, 199, 149), kYellow);
    EXPECT_EQ(rgb_at(*f.value->pixels, 960, 200, 150), kRoot);
    // The preview of 960x540 is 960x540, RGBA.
    const PreviewImage& img = **p.value;
    ASSERT_EQ(img.width, 960u);
    ASSERT_EQ(img.height, 540u);
    EXPECT_EQ(rgba_at(img, 0, 0), kRed);
    EXPECT_EQ(rgba_at(img, 100, 0), kGreen);
    EXPECT_EQ(rgba_at(img, 0, 75), kBlue);
    EXPECT_EQ(rgba_at(img, 900, 500), kRoot);
    EXPECT_NE(out.find("CAPTURE_BORDER=disabled"), std::string::npos) << out;
    // The line appears once per process, so an earlier test may have used it up: none is as good
    // as one here.
    EXPECT_LE(count_lines(out, "PREVIEW_SIZE="), 1u);
}

TEST_F(CaptureX11, FullHdPreviewIsFittedInto1280x800) {
    quadrants(0, 0);
    auto r = run(CaptureConfig{}, 1920);
    auto f = r->frames.recv_for(5s);
    auto p = r->previews.recv_for(5s);
    r.reset();
    ASSERT_EQ(f.status, RecvStatus::Ok);
    ASSERT_EQ(p.status, RecvStatus::Ok);
    EXPECT_EQ(f.value->width, 1920u);
    EXPECT_EQ(f.value->height, 1080u);
    const PreviewImage& img = **p.value;
    // The width is the tighter limit: 1280 / 1920 is about 0.667 and 800 / 1080 about 0.741, so
    // the height becomes 1080 * 2 / 3 = 720.
    ASSERT_EQ(img.width, 1280u);
    ASSERT_EQ(img.height, 720u);
    ASSERT_EQ(img.rgba.size(), 1280u * 720 * 4);
    // Quadrant edges at 200 and 150 fall inside boxes; check well inside each.
    EXPECT_EQ(rgba_at(img, 10, 10), kRed);
    // One preview pixel spans 1.5 source pixels: (200, 10) looks at about (300, 15), inside the
    // green quadrant.
    EXPECT_EQ(rgba_at(img, 200, 10), kGreen);
    EXPECT_EQ(rgba_at(img, 10, 150), kBlue);
    EXPECT_EQ(rgba_at(img, 200, 150), kYellow);
    EXPECT_EQ(rgba_at(img, 1000, 600), kRoot);
}

// The line is printed once per process: checked in a process of its own (a fresh run of
// this test program), whatever ran before in this one.
TEST_F(CaptureX11, PreviewSizeLineIsPrintedOncePerProcess) {
    // In this style the child runs the test program anew up to the EXPECT_EXIT, so per-process
    // state starts fresh and the fixture gives the child a server of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Returns the child's exit code: 0 for exactly one line with the right size, 1 for anything
    // else printed, 2 when no preview came.
    auto broadcast_twice = [&] {
        ::testing::internal::CaptureStdout();
        for (int broadcast = 0; broadcast < 2; ++broadcast) {
            // Run ends at the close of each turn, so the first broadcast is stopped and joined
            // before the second starts.
            auto r = run(CaptureConfig{}, 1920);
            if (r->previews.recv_for(10s).status != RecvStatus::Ok) {
                (void)::testing::internal::GetCapturedStdout();
                std::fprintf(stderr, "no preview\n");
                return 2;
            }
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        const bool once =
            count_lines(out, "PREVIEW_SIZE=") == 1 && out.find("PREVIEW_SIZE=1280x720\n") != std::string::npos;
        // EXPECT_EXIT matches its pattern against stderr, so the verdict goes there; on a mismatch
        // the captured output is shown instead.
        std::fprintf(stderr, "%s\n", once ? "printed once" : out.c_str());
        return once ? 0 : 1;
    };
    // std::_Exit runs no destructors, hence the flush and the killing of the server by hand before
    // it.
    EXPECT_EXIT(
        {
            const int code = broadcast_twice();
            std::fflush(stderr);
            xvfb_.kill_now();  // the child's own server, which no destructor will end
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "printed once");
}

TEST_F(CaptureX11, StillScreenRepeatsTheLastFrameEvery500ms) {
    auto r = run(CaptureConfig{});
    auto first = r->frames.recv_for(5s);
    ASSERT_EQ(first.status, RecvStatus::Ok);
    // Takes the one preview that belongs to the first frame, so that the check at the end finds
    // the queue empty unless a repeat made another.
    ASSERT_EQ(r->previews.recv_for(2s).status, RecvStatus::Ok);
    std::vector<CapturedFrame> repeats;
    while (repeats.size() < 4) {
        auto f = r->frames.recv_for(3s);
        ASSERT_EQ(f.status, RecvStatus::Ok);
        repeats.push_back(std::move(*f.value));
    }
    auto prev = first.value->captured_at;
    auto shortest = Clock::duration::max();
    for (const auto& f : repeats) {
        EXPECT_EQ(f.pixels.get(), first.value->pixels.get());  // shared, not copied
        EXPECT_EQ(f.width, first.value->width);
        // Measured between the capture times stamped on the frames, not their arrival, so delays
        // in this thread do not count. The first gap runs from the original frame to its first
        // repeat.
        const auto gap = f.captured_at - prev;
        EXPECT_GE(gap, 500ms);  // never early
        shortest = std::min(shortest, gap);
        prev = f.captured_at;
    }
    // A busy machine may delay a repeat, but not every one of four: a repeat every second
    // (or slower) fails here.
    EXPECT_LT(shortest, 1000ms);
    // Repeats make no previews.
    EXPECT_EQ(r->previews.try_recv().status, RecvStatus::Timeout);
}

TEST_F(CaptureX11, NewPictureArrivesAsANewFrame) {
    auto r = run(CaptureConfig{});
    ASSERT_EQ(r->frames.recv_for(5s).status, RecvStatus::Ok);
    const xcb_window_t w = x_.window(0, 0, 64, 64, kGreen, "Late");
    (void)w;
    // A frame grabbed before the window appeared, or a repeat of one, may come first, so several
    // are looked at.
    for (int i = 0; i < 10; ++i) {
        auto f = r->frames.recv_for(3s);
        ASSERT_EQ(f.status, RecvStatus::Ok);
        if (rgb_at(*f.value->pixels, 1920, 10, 10) == kGreen) return;
    }
    FAIL() << "the new window never showed";
}

TEST_F(CaptureX11, FrameRateChangeRestartsTheSession) {
    auto r = run(CaptureConfig{});
    ASSERT_EQ(r->frames.recv_for(5s).status, RecvStatus::Ok);
    // The run began at 30 fps and width 1920, so the rate is the one thing that changes.
    r->control->set_video(60, 1920);
    std::vector<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Stops as soon as the three expected lines are in; frames are drained meanwhile so that the
    // thread is not held up.
    while (std::chrono::steady_clock::now() < until && seen.size() < 3) {
        (void)r->frames.recv_for(100ms);
        for (auto& s : statuses(r->events)) seen.push_back(s);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Источник захвачен", "Частота кадров изменена", "Источник захвачен"}));
    // A change of the maximum width needs no restart.
    r->control->set_video(60, 640);
    x_.window(0, 0, 64, 64, kGreen, "Changed");  // a new picture, not a repeat
    bool small = false;
    for (int i = 0; i < 10 && !small; ++i) {
        auto f = r->frames.recv_for(2s);
        // 1080 * 640 / 1920 = 360. Frames of the old width may still arrive first.
        small = f.status == RecvStatus::Ok && f.value->width == 640 && f.value->height == 360;
    }
    EXPECT_TRUE(small);
    // A restart would have queued the same lines as above.
    EXPECT_TRUE(statuses(r->events).empty());
}

TEST_F(CaptureX11, StopEndsTheThreadWithoutFrames) {
    auto r = run(CaptureConfig{});
    // The flag may be raised before the source is even opened, so the status lines can be there or
    // not; the check below rules out errors alone.
    r->stop->store(true);
    // Nobody drains the frames: the thread must still end.
    r->frames.close();
    r->thread.join();
    auto all = statuses(r->events);
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](auto& s) { return s.rfind("ERROR", 0) == 0; }));
}

TEST_F(CaptureX11, ClosedWindowEndsTheCaptureButNotTheProcess) {
    const xcb_window_t w = quadrants(100, 100);
    CaptureConfig config;
    config.source_id = w;
    config.source_is_window = true;
    ::testing::internal::CaptureStdout();
    auto r = run(config);
    auto f = r->frames.recv_for(5s);
    ASSERT_EQ(f.status, RecvStatus::Ok);
    EXPECT_EQ(f.value->width, 400u);
    // Destroyed after the first frame, so that the window is lost in the middle of a capture and
    // not at its start.
    x_.destroy(w);
    // The thread ends on its own with the error event.
    auto seen = statuses_until_error(*r);
    // Joined before the output is collected, so that the thread's last lines are in it.
    r->thread.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "Источник захвачен");
    EXPECT_EQ(seen.back(), "ERROR Захват остановлен: окно закрыто или недоступно");
    const auto a = out.find("CAPTURE_BORDER=disabled\n");
    const auto b = out.find("CAPTURE_EXIT=capture thread exited\n");
    const auto c = out.find("CAPTURE_BORDER=fallback-default\n");
    const auto d = out.find("CAPTURE_BORDER=system (fallback)\n");
    // npos is the largest value, so with d found the chain a < b < c < d also proves that b and c
    // were found.
    EXPECT_NE(a, std::string::npos) << out;
    EXPECT_NE(d, std::string::npos) << out;
    EXPECT_TRUE(a < b && b < c && c < d) << out;

    // The process lives on and captures again.
    auto thumb = grab_source_thumbnail(false, monitor().id, 640);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->width, 640u);
}

TEST_F(CaptureX11, VanishedMonitorEndsTheCapture) {
    // Two halves of the 1920 wide screen; the right one is captured and then removed while the
    // server and the other monitor stay.
    x_.add_monitor("LEFT", 0, 0, 960, 1080, true);
    x_.add_monitor("RIGHT", 960, 0, 960, 1080, false);
    auto targets = x11::list_targets();
    ASSERT_GE(targets.size(), 2u);
    CaptureConfig config;
    config.source_id = targets[1].id;
    ::testing::internal::CaptureStdout();
    auto r = run(config);
    auto f = r->frames.recv_for(5s);
    ASSERT_EQ(f.status, RecvStatus::Ok);
    EXPECT_EQ(f.value->width, 960u);
    x_.delete_monitor("RIGHT");
    auto seen = statuses_until_error(*r);
    r->thread.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CAPTURE_EXIT=capture thread exited\n"), std::string::npos) << out;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "ERROR Захват остановлен: монитор не найден");
}

TEST_F(CaptureX11, ResizedWindowGivesFramesOfTheNewSize) {
    const xcb_window_t w = x_.window(100, 100, 200, 100, kGreen, "Resizable");
    CaptureConfig config;
    config.source_id = w;
    config.source_is_window = true;
    auto r = run(config);
    auto f = r->frames.recv_for(5s);
    ASSERT_EQ(f.status, RecvStatus::Ok);
    EXPECT_EQ(f.value->width, 200u);
    // xcb reads the values in the order of the mask bits, width before height.
    const uint32_t size[] = {320, 240};
    xcb_configure_window(x_.c(), w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    x_.sync();
    bool resized = false;
    for (int i = 0; i < 10 && !resized; ++i) {
        auto g = r->frames.recv_for(2s);
        // The size is tested first, so the corner pixel is read only from a frame large enough to
        // have it. (319, 239) lies outside the old 200x100, which proves that the added area is
        // captured too.
        resized = g.status == RecvStatus::Ok && g.value->width == 320 && g.value->height == 240 &&
                  rgb_at(*g.value->pixels, 320, 319, 239) == kGreen;
    }
    EXPECT_TRUE(resized);
}

TEST_F(CaptureX11, WindowUnmappedAtTheStartIsCapturedOnceShown) {
    const xcb_window_t w = x_.window(100, 100, 200, 100, kGreen, "Minimised");
    xcb_unmap_window(x_.c(), w);
    // Written by hand, as a window manager would do: the unmapped window stays listed and so can
    // be told from a closed one.
    x_.set_windows(x_.root(), "_NET_CLIENT_LIST", {w});
    x_.sync();
    CaptureConfig config;
    config.source_id = w;
    config.source_is_window = true;
    auto r = run(config);
    std::vector<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits for the source to be taken before testing for silence; otherwise a slow start would
    // look like a pause.
    while (seen.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        seen = statuses(r->events);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Источник захвачен"}));
    // Paused while hidden: no picture.
    EXPECT_EQ(r->frames.recv_for(1s).status, RecvStatus::Timeout);
    xcb_map_window(x_.c(), w);
    x_.sync();
    auto f = r->frames.recv_for(10s);
    ASSERT_EQ(f.status, RecvStatus::Ok);
    EXPECT_EQ(f.value->width, 200u);
    EXPECT_EQ(f.value->height, 100u);
    EXPECT_EQ(rgb_at(*f.value->pixels, 200, 10, 10), kGreen);
    // Showing the window resumes the same capture, with no second status and no error.
    EXPECT_TRUE(statuses(r->events).empty());
}

TEST(CaptureX11Shm, ASegmentTheServerCannotSeeMakesTheCaptureUseGetImageForGood) {
    // The server gets an IPC namespace of its own, so it cannot attach a segment made by this
    // process.
    Xvfb xvfb(true);
    XClient x;
    x.set_root_colour(kRoot);
    x.warp_pointer(1915, 1075);
    auto targets = x11::list_targets();
    ASSERT_FALSE(targets.empty());
    auto session = start_capture_session(targets.front(), false, CaptureConfig{}, 30);
    ASSERT_TRUE(session) << session.error();
    const CapturedFrame f = first_frame(*session);
    ASSERT_EQ(f.width, 1920u);
    EXPECT_EQ(rgb_at(*f.pixels, 1920, 0, 0), kRoot);
    // The first frame had to arrive all the same, so the switch to GetImage happens without losing
    // it.
    EXPECT_FALSE(session->capture->uses_shared_memory());
    // Later frames keep coming through GetImage.
    x.set_root_colour(kBlue);
    bool blue = false;
    for (int i = 0; i < 10 && !blue; ++i) {
        auto g = session->frames.recv_for(2s);
        blue = g.status == RecvStatus::Ok && rgb_at(*g.value->pixels, 1920, 0, 0) == kBlue;
    }
    EXPECT_TRUE(blue);
    EXPECT_FALSE(session->capture->uses_shared_memory());
    session->stop();
}

// A screen of 30 bits (10 a channel) is captured like any other: frames are 8-bit BGRA, each
// channel its top 8 bits; monitors and windows alike, also when shared memory is refused.
TEST(CaptureX11Depth30, TenBitPicturesArriveAsEightBitBgra) {
    // Once with shared memory within the server's reach and once without; each turn has its own
    // server and client.
    for (const bool own_ipc : {false, true}) {
        Xvfb xvfb(own_ipc, 30);
        XClient x;
        // 0xRRGGBB as a pixel of the 30-bit visual: each 8-bit value widened to 10 bits.
        auto pixel = [](uint32_t rgb) {
            // Copies the top two bits into the new low ones: 0xC0 becomes 0x303 and 0xFF becomes
            // 0x3FF. Dropping the low two bits gives the 8-bit value back exactly, so the colours
            // can be compared for equality.
            auto ten = [](uint32_t v) { return (v << 2) | (v >> 6); };
            return ten(rgb >> 16) << 20 | ten((rgb >> 8) & 0xFF) << 10 | ten(rgb & 0xFF);
        };
        x.set_root_colour(pixel(kRoot));
        const xcb_window_t w = x.window(100, 100, 200, 100, pixel(kGreen), "Deep window");
        // Covers the right half of the window, on the screen x 200..299, so (150, 150) is green
        // and (250, 150) is blue.
        x.child(w, 100, 0, 100, 100, pixel(kBlue));
        x.warp_pointer(1915, 1075);
        auto targets = x11::list_targets();
        ASSERT_FALSE(targets.empty());

        auto monitor = start_capture_session(targets.front(), false, CaptureConfig{}, 30);
        ASSERT_TRUE(monitor) << monitor.error();
        const CapturedFrame f = first_frame(*monitor);
        EXPECT_EQ(monitor->capture->uses_shared_memory(), !own_ipc);
        monitor->stop();
        ASSERT_EQ(f.width, 1920u);
        ASSERT_EQ(f.height, 1080u);
        ASSERT_TRUE(f.pixels);
        EXPECT_EQ(rgb_at(*f.pixels, 1920, 0, 0), kRoot) << own_ipc;
        EXPECT_EQ(rgb_at(*f.pixels, 1920, 150, 150), kGreen) << own_ipc;
        EXPECT_EQ(rgb_at(*f.pixels, 1920, 250, 150), kBlue) << own_ipc;

        // Filled in by hand: the kind and the id are enough to open a window session.
        x11::Target window;
        window.is_window = true;
        window.id = w;
        auto win = start_capture_session(window, false, CaptureConfig{}, 30);
        ASSERT_TRUE(win) << win.error();
        const CapturedFrame g = first_frame(*win);
        win->stop();
        ASSERT_EQ(g.width, 200u);
        ASSERT_TRUE(g.pixels);
        EXPECT_EQ(rgb_at(*g.pixels, 200, 10, 10), kGreen) << own_ipc;
        EXPECT_EQ(rgb_at(*g.pixels, 200, 199, 99), kBlue) << own_ipc;
    }
}

TEST_F(CaptureX11, VanishedSourceAtStartIsReported) {
    CaptureConfig config;
    config.source_id = 0x7fffff;
    config.source_is_window = true;
    auto r = run(config);
    // No stop is raised: the thread has to end by itself when its source does not exist.
    r->thread.join();
    // The error is the sole event, so the source was not reported as captured first.
    EXPECT_EQ(statuses(r->events), (std::vector<std::string>{"ERROR Захват остановлен: источник больше не доступен"}));
}

TEST_F(CaptureX11, BorderSwitchDefaultStartsWithTheSystemBorder) {
    // Set before the thread starts and removed after it has been joined, so the thread reads a
    // settled environment and later tests in this process do not inherit the switch.
    setenv("PARLOWIND_CAPTURE_BORDER", "default", 1);
    ::testing::internal::CaptureStdout();
    auto r = run(CaptureConfig{});
    EXPECT_EQ(r->frames.recv_for(5s).status, RecvStatus::Ok);
    r.reset();
    unsetenv("PARLOWIND_CAPTURE_BORDER");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Matches only at position 0: the system border must be the first thing printed, not something
    // fallen back to later.
    EXPECT_EQ(out.rfind("CAPTURE_BORDER=system (fallback)\n", 0), 0u) << out;
    EXPECT_EQ(out.find("CAPTURE_BORDER=disabled"), std::string::npos);
}

TEST_F(CaptureX11, XServerGoingAwayEndsTheCaptureWithAnError) {
    ::testing::internal::CaptureStdout();
    auto r = run(CaptureConfig{});
    ASSERT_EQ(r->frames.recv_for(5s).status, RecvStatus::Ok);
    xvfb_.kill_now();
    std::vector<std::string> seen;
    // The first such line comes from the normal start, so a second one means that a new session
    // was opened after the loss.
    auto restarted = [&] { return std::count(seen.begin(), seen.end(), "Источник захвачен") > 1; };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        (void)r->frames.recv_for(100ms);
        for (auto& s : statuses(r->events)) seen.push_back(s);
        if (!seen.empty() && seen.back().rfind("ERROR", 0) == 0) break;
        // Tests run side by side: another test's server may take over the display number at
        // once, and then the restart rightly succeeds on it.
        if (restarted()) break;
    }
    // After a successful restart the capture would run on, and the join would wait for ever
    // without this.
    r->stop->store(true);
    r->thread.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Holds in both outcomes: the first session must have ended because of the lost connection.
    EXPECT_NE(out.find("CAPTURE_EXIT=соединение с X-сервером потеряно"), std::string::npos) << out;
    ASSERT_FALSE(seen.empty());
    if (!restarted()) {
        // Only the common beginning is compared, as the reason after it may differ with the step
        // at which the restart fails.
        EXPECT_EQ(seen.back().rfind("ERROR Захват остановлен: ", 0), 0u) << seen.back();
    }
}

}  // namespace
}  // namespace parlowind::media
