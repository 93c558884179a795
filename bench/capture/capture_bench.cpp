// Prints the cost of the capture path's heavy steps next to references: the 4K halving and the
// 1080p preview against libyuv's ARGBScale with its box filter, and 1080p monitor capture
// against ffmpeg's x11grab on the same private X server. Each line ends with the ratio.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/scale_argb.h>

#include "media/capture.hpp"
#include "media/capture_x11.hpp"
#include "media/scale.hpp"
#include "media/simd.hpp"
#include "xvfb.hpp"

extern char** environ;

using namespace parlowind::media;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double ms_per_call(int n, F&& f) {
    f();  // warm up
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

std::vector<uint8_t> noise(uint32_t w, uint32_t h) {
    std::vector<uint8_t> v(std::size_t(w) * h * 4);
    uint32_t s = 12345;
    for (auto& b : v) b = uint8_t((s = s * 1103515245 + 12345) >> 16);
    return v;
}

// Keeps the screen changing so that every grab has something new: a small square changes
// colour about every 0.1 ms, more often than either side grabs (ours grabs only after a
// change), and cheap for the server, so it does not crowd out the grabs being measured.
class Painter {
public:
    Painter() : thread_([this] {
        test::XClient x;
        const xcb_window_t w = x.window(100, 100, 16, 16, 0);
        uint32_t colour = 0;
        while (!stop_) {
            x.fill(w, colour);
            colour = (colour + 0x010203) & 0xFFFFFF;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }) {}
    ~Painter() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Both sides are asked for more frames a second than either can grab, so that each is timed
// by its grabs rather than by its frame pacing.
constexpr uint32_t kCaptureFps = 10000;

double our_capture_ms(const x11::Target& monitor, double seconds) {
    std::atomic<int> frames{0};
    // One handler state per capture session, as in the host; nobody takes the frames, so
    // the queue drops the oldest and its segment goes back to the capture's pool.
    FrameHandlerState state;
    auto cap = x11::Capture::start(monitor, false, kCaptureFps, [&](const x11::FrameView& f) {
        // What the frame handler does per frame: the whole monitor is kept in the segment
        // the server wrote it into.
        auto r = on_frame_arrived(state, f);
        frames.fetch_add(1);
        return r;
    });
    if (!cap) {
        std::printf("capture start failed: %s\n", cap.error().c_str());
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int f0 = frames.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int f1 = frames.load();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    (*cap)->stop();
    return f1 > f0 ? ms / (f1 - f0) : 0;
}

// Wall time of one ffmpeg x11grab run of `frames` frames, in ms.
double ffmpeg_run_ms(const std::string& display, int frames) {
    std::vector<std::string> args = {"ffmpeg",     "-hide_banner", "-loglevel", "error",        "-f",
                                     "x11grab",    "-framerate",   std::to_string(kCaptureFps),      "-video_size",  "1920x1080",
                                     "-i",         display + "+0,0", "-frames:v", std::to_string(frames),
                                     "-f",         "null",         "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    // Pure steps, ours (with the vector path chosen at run time) and libyuv's box filter
    // into a buffer of the same size (libyuv writes into one it is given).
    std::printf("vector path: %s\n", simd_path_name(best_simd_path()));
    auto libyuv_box = [](const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
        std::vector<uint8_t> out(std::size_t(dw) * dh * 4);
        libyuv::ARGBScale(src.data(), sw * 4, sw, sh, out.data(), dw * 4, dw, dh, libyuv::kFilterBox);
        return out;
    };
    const auto src4k = noise(3840, 2160);
    const double scale_ms = ms_per_call(30, [&] { (void)scale_bgra(src4k, 3840, 2160, 1920, 1080); });
    const double scale_yuv = ms_per_call(30, [&] { (void)libyuv_box(src4k, 3840, 2160, 1920, 1080); });
    const auto src1440 = noise(2560, 1440);
    const double nearest_ms = ms_per_call(30, [&] { (void)scale_bgra(src1440, 2560, 1440, 1920, 1080); });
    const auto src1080 = noise(1920, 1080);
    const double preview_ms = ms_per_call(30, [&] { (void)make_preview_rgba(src1080, 1920, 1080, 1280, 720); });
    const double preview_yuv = ms_per_call(30, [&] { (void)libyuv_box(src1080, 1920, 1080, 1280, 720); });
    const double swap_ms = ms_per_call(30, [&] { (void)make_preview_rgba(src1080, 1920, 1080, 1920, 1080); });
    std::printf("scale_bgra 3840x2160 -> 1920x1080 (2x2 means):     %8.3f ms, libyuv box %8.3f ms, ratio %.2f\n",
                scale_ms, scale_yuv, scale_ms / scale_yuv);
    std::printf("make_preview_rgba 1920x1080 -> 1280x720 (boxes):   %8.3f ms, libyuv box %8.3f ms, ratio %.2f\n",
                preview_ms, preview_yuv, preview_ms / preview_yuv);
    std::printf("scale_bgra 2560x1440 -> 1920x1080 (nearest):       %8.3f ms\n", nearest_ms);
    std::printf("make_preview_rgba 1920x1080 same size (swap):      %8.3f ms\n", swap_ms);
    std::printf("4K halving per frame uses %.0f%% of a 60 fps frame (16.7 ms); a preview every 33 ms uses %.0f%% "
                "of that interval\n",
                100.0 * scale_ms / (1000.0 / 60), 100.0 * preview_ms / 33.0);

    // Capture of a 1080p monitor, ours and ffmpeg's, on one private server.
    test::Xvfb xvfb;
    const auto targets = x11::list_targets();
    if (targets.empty()) {
        std::printf("no monitor\n");
        return 1;
    }
    // The same small square keeps changing for both, so the server does the same work.
    Painter painter;
    // Five rounds, ours and ffmpeg's one after the other in each, so that a burst of load
    // from elsewhere on the machine hits one round rather than one side. Figures: the round
    // with the median ratio, and each side's best round (its cost with the least
    // interference).
    struct Round {
        double ours = 0, theirs = -1;
    };
    std::vector<Round> rounds;
    for (int r = 0; r < 5; ++r) {
        Round round;
        round.ours = our_capture_ms(targets.front(), 1.0);
        const double short_run = ffmpeg_run_ms(xvfb.display(), 30);
        const double long_run = ffmpeg_run_ms(xvfb.display(), 330);
        if (short_run > 0 && long_run > short_run) round.theirs = (long_run - short_run) / 300;
        if (round.theirs <= 0) {
            std::printf("ffmpeg x11grab did not run\n");
            return 0;
        }
        std::printf("capture round %d: ours %.3f ms/frame, ffmpeg %.3f ms/frame, ratio %.2f\n", r + 1, round.ours,
                    round.theirs, round.ours / round.theirs);
        rounds.push_back(round);
    }
    double best_ours = rounds[0].ours, best_theirs = rounds[0].theirs;
    for (const Round& r : rounds) {
        best_ours = std::min(best_ours, r.ours);
        best_theirs = std::min(best_theirs, r.theirs);
    }
    std::sort(rounds.begin(), rounds.end(),
              [](const Round& a, const Round& b) { return a.ours / a.theirs < b.ours / b.theirs; });
    const Round& median = rounds[rounds.size() / 2];
    std::printf("capture 1920x1080 monitor (ours, MIT-SHM, no copy): %8.3f ms/frame (best round %.3f)\n", median.ours,
                best_ours);
    std::printf("capture 1920x1080 (ffmpeg -f x11grab):              %8.3f ms/frame (best round %.3f)\n",
                median.theirs, best_theirs);
    std::printf("ratio ours / ffmpeg: median round %.2f, best rounds %.2f (target at most 1.2)\n",
                median.ours / median.theirs, best_ours / best_theirs);
    return 0;
}
