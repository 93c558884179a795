#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "ffmpeg/ffmpeg_encoder.hpp"
#include "ffmpeg/process_posix.hpp"
#include "media/encoder_thread.hpp"
#include "parlowind/testing/test_env.hpp"
#include "video_check.hpp"

namespace parlowind::media {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vc = video_check;
using Bytes = std::vector<uint8_t>;

ffmpeg::EnvLookup env_of(std::map<std::string, std::string> vars) {
    if (!vars.count("PATH")) vars["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// One encoder thread with its channels; frames go in, pictures and events come out.
class EncoderRun {
public:
    EncoderRun(std::initializer_list<std::pair<const std::string, std::string>> env, uint32_t kbps = 1000,
               uint32_t fps = 30, bool av1 = false) {
        options.ffmpeg.env = env_of(std::map<std::string, std::string>(env));
        options.ffmpeg.cache = &cache;
        options.ffmpeg.program_dir = "/nonexistent";
        control->target_kbps = kbps;
        control->current_kbps = kbps;
        control->fps = fps;
        control->av1 = av1;
    }
    ~EncoderRun() { finish(); }

    void start() {
        auto [ftx, frx] = make_channel<CapturedFrame>(1);
        auto [otx, orx] = make_channel<EncodedVideoFrame>(out_capacity);
        auto [etx, erx] = make_channel<SessionEvent>(0);
        frames_ = std::move(ftx);
        out = std::move(orx);
        events = std::move(erx);
        done_ = std::async(std::launch::async, [this, frx = std::move(frx), otx = std::move(otx),
                                                 etx = std::move(etx)]() mutable {
            return run_encoder_with(std::move(frx), std::move(otx), std::move(etx), keyframe, control, options);
        });
    }

    void send(uint32_t w, uint32_t h, int index) {
        auto px = std::make_shared<const PixelBuffer>(vc::make_pattern(w, h, index));
        last_sent = Clock::now();
        ASSERT_TRUE(frames_.send(CapturedFrame{last_sent, px, w, h}));
    }

    // Closes the frame channel and waits for the thread.
    std::optional<Result<void>> finish(std::chrono::seconds limit = 60s) {
        frames_ = Sender<CapturedFrame>();
        if (!done_.valid()) return std::nullopt;
        if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return done_.get();
    }

    // Every picture received so far (taken out of the list).
    std::vector<EncodedVideoFrame> pictures() {
        for (;;) {
            auto r = out.try_recv();
            if (r.status != RecvStatus::Ok) break;
            got_.push_back(std::move(*r.value));
        }
        return std::exchange(got_, {});
    }

    std::size_t received() {
        for (;;) {
            auto r = out.try_recv();
            if (r.status != RecvStatus::Ok) break;
            got_.push_back(std::move(*r.value));
        }
        return got_.size();
    }

    // Waits until n pictures have come (kept for pictures()), so that a control change made
    // next is seen by the following frame only.
    void wait_pictures(std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (got_.size() < n && std::chrono::steady_clock::now() < deadline) {
            auto r = out.recv_for(100ms);
            if (r.status == RecvStatus::Ok) got_.push_back(std::move(*r.value));
        }
        ASSERT_GE(got_.size(), n);
    }

    struct Seen {
        std::vector<std::string> statuses, errors;
    };
    Seen seen() {
        for (;;) {
            auto r = events.try_recv();
            if (r.status != RecvStatus::Ok) break;
            if (auto s = r.value->get<SessionEvent::Status>()) seen_.statuses.push_back(s->text);
            if (auto e = r.value->get<SessionEvent::Error>()) seen_.errors.push_back(e->text);
        }
        return seen_;
    }

    ffmpeg::ProbeCache cache;
    EncoderOptions options;
    std::size_t out_capacity = 1000;  // of the channel to the session; set before start()
    std::shared_ptr<EncoderControl> control = std::make_shared<EncoderControl>();
    SharedBool keyframe = std::make_shared<std::atomic<bool>>(true);
    Receiver<EncodedVideoFrame> out;
    Receiver<SessionEvent> events;
    Instant last_sent{};  // capture instant of the last frame sent

private:
    Sender<CapturedFrame> frames_;
    std::vector<EncodedVideoFrame> got_;
    std::future<Result<void>> done_;
    Seen seen_;
};

bool has_idr(const Bytes& au) {
    auto t = vc::nal_types(au);
    return std::find(t.begin(), t.end(), 5) != t.end();
}

Bytes concat(const std::vector<EncodedVideoFrame>& pics) {
    Bytes all;
    for (const auto& p : pics) all.insert(all.end(), p.data.begin(), p.data.end());
    return all;
}

TEST(EncoderThread, OpenH264WhenFfmpegIsDisabled) {
    constexpr uint32_t W = 320, H = 240;
    EncoderRun run({{"PARLOWIND_DISABLE_FFMPEG", "1"}});
    ::testing::internal::CaptureStdout();
    run.start();
    for (int i = 0; i < 12; ++i) {
        if (i == 7) run.keyframe->store(true);
        run.send(W, H, i);
        run.wait_pictures(i + 1);
    }
    auto result = run.finish();
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(printed, "ENCODER=OpenH264 320x240 30fps 1000kbps H264\n");
    auto seen = run.seen();
    EXPECT_EQ(seen.statuses, (std::vector<std::string>{"Кодирование: OpenH264 · 320×240 · 30 FPS · 1 Мбит/с"}));
    EXPECT_TRUE(seen.errors.empty());
    auto pics = run.pictures();
    ASSERT_EQ(pics.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        ASSERT_FALSE(pics[i].data.empty()) << i;
        EXPECT_EQ(has_idr(pics[i].data), i == 0 || i == 7) << "picture " << i;
        EXPECT_EQ(pics[i].width, W);
        EXPECT_EQ(pics[i].height, H);
        EXPECT_FALSE(pics[i].av1);
        EXPECT_GT(pics[i].encode_ms, 0.0f);
    }
    testing::TempDir dir;
    vc::write_file(dir.path() / "oh.h264", concat(pics));
    EXPECT_EQ(vc::decode_errors(dir.path() / "oh.h264"), "");
    auto rgb = vc::decode_first_rgb(dir.path() / "oh.h264", W, H);
    ASSERT_FALSE(rgb.empty());
    EXPECT_LE(vc::max_quadrant_error(rgb, W, H), 14);
}

TEST(EncoderThread, AKeyFrameTheSessionHadNoRoomForIsMadeAgain) {
    // The session is behind: its channel holds one picture and is full. A key frame the viewer
    // asked for is dropped, and the first picture to get through afterwards must be a key frame.
    EncoderRun run({{"PARLOWIND_DISABLE_FFMPEG", "1"}});
    run.out_capacity = 1;
    run.start();
    // One frame waits ahead of the encoder, which takes the next only after offering the one
    // before: once send(n) returns, every frame up to n - 2 has been offered.
    for (int i = 0; i <= 2; ++i) run.send(64, 64, i);
    // Frame 0, a key frame, now fills the session's channel. The request goes to frame 2 or 3.
    run.keyframe->store(true);
    for (int i = 3; i <= 5; ++i) run.send(64, 64, i);
    // Take frame 0 only: the encoder may fill the freed place at once.
    auto first = run.out.try_recv();
    ASSERT_EQ(first.status, RecvStatus::Ok);
    EXPECT_TRUE(has_idr(first.value->data));
    run.send(64, 64, 6);
    run.wait_pictures(1);
    auto next = run.pictures();
    ASSERT_FALSE(next.empty());
    EXPECT_TRUE(has_idr(next[0].data)) << "the dropped key frame was not made again";
    ASSERT_TRUE(run.finish());
}

TEST(EncoderThread, Av1WithoutFfmpegFallsBackOnceToOpenH264) {
    EncoderRun run({{"PARLOWIND_DISABLE_FFMPEG", "1"}}, 2500, 20, true);
    run.start();
    for (int i = 0; i < 4; ++i) run.send(64, 64, i);
    auto result = run.finish();
    ASSERT_TRUE(result && result->ok());
    auto seen = run.seen();
    EXPECT_EQ(seen.errors, (std::vector<std::string>{"AV1 недоступен: нужен ffmpeg с NVENC"}));
    EXPECT_EQ(seen.statuses, (std::vector<std::string>{"Кодирование: OpenH264 · 64×64 · 20 FPS · 2 Мбит/с"}));
    EXPECT_FALSE(run.control->av1.load());
    EXPECT_EQ(run.pictures().size(), 4u);
}

TEST(EncoderThread, ParameterAndSizeChangesRebuildOpenH264) {
    EncoderRun run({{"PARLOWIND_DISABLE_FFMPEG", "1"}}, 5000, 30);
    run.control->adaptive = true;
    run.start();
    run.send(64, 64, 0);
    run.wait_pictures(1);
    run.control->current_kbps = 4100;  // under 20 percent: kept
    run.send(64, 64, 1);
    run.wait_pictures(2);
    run.control->current_kbps = 4000;  // 20 percent: rebuilt
    run.send(64, 64, 2);
    run.send(128, 64, 3);  // new size: rebuilt
    auto result = run.finish();
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(run.seen().statuses, (std::vector<std::string>{"Кодирование: OpenH264 · 64×64 · 30 FPS · 5 Мбит/с",
                                                             "Кодирование: OpenH264 · 64×64 · 30 FPS · 4 Мбит/с",
                                                             "Кодирование: OpenH264 · 128×64 · 30 FPS · 4 Мбит/с"}));
}

TEST(EncoderThread, FramesTooLargeForOpenH264AreScaledToFit) {
    EncoderRun run({{"PARLOWIND_DISABLE_FFMPEG", "1"}}, 4000, 5);
    run.start();
    run.send(4000, 1000, 0);
    run.send(4000, 1000, 1);
    auto result = run.finish();
    ASSERT_TRUE(result && result->ok());
    auto seen = run.seen();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_EQ(seen.statuses, (std::vector<std::string>{"Кодирование: OpenH264 · 3840×960 · 5 FPS · 4 Мбит/с"}));
    auto pics = run.pictures();
    ASSERT_EQ(pics.size(), 2u);
    EXPECT_EQ(pics[0].width, 3840u);
    EXPECT_EQ(pics[0].height, 960u);
    testing::TempDir dir;
    vc::write_file(dir.path() / "big.h264", concat(pics));
    EXPECT_EQ(vc::decode_errors(dir.path() / "big.h264"), "");
    auto rgb = vc::decode_first_rgb(dir.path() / "big.h264", 3840, 960);
    ASSERT_FALSE(rgb.empty());
    EXPECT_LE(vc::max_quadrant_error(rgb, 3840, 960), 14);
}

// The live children of this process, those named `comm` when it is given.
std::vector<pid_t> children_named(const std::string& wanted) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream f(entry.path() / "stat");
        std::string stat;
        std::getline(f, stat);
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && (wanted.empty() || comm == wanted) && state != "Z") pids.push_back(std::stoi(name));
    }
    return pids;
}

std::vector<pid_t> ffmpeg_children() { return children_named("ffmpeg"); }

void expect_whole_pictures(const std::vector<EncodedVideoFrame>& pics) {
    for (std::size_t i = 0; i < pics.size(); ++i) {
        auto t = vc::nal_types(pics[i].data);
        EXPECT_EQ(std::count(t.begin(), t.end(), 9), 0) << "AUD in picture " << i;
        EXPECT_EQ(std::count(t.begin(), t.end(), 6), 0) << "SEI in picture " << i;
        EXPECT_EQ(vc::pictures_in(pics[i].data), 1) << "picture " << i;
    }
}

TEST(EncoderThread, FfmpegKeyFrameRequestStartsANewProcessWithAnIdr) {
    constexpr uint32_t W = 320, H = 240;
    EncoderRun run({{"PARLOWIND_ENCODER", "libx264"}}, 2000, 30);
    ::testing::internal::CaptureStdout();
    run.start();
    int i = 0;
    for (; run.received() < 3 && i < 500; ++i) {
        run.send(W, H, i);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(run.received(), 3u);
    run.keyframe->store(true);
    // Frames until the new process's first picture has come.
    std::size_t first_batch = run.received();
    for (int n = 0; n < 500; ++n, ++i) {
        run.send(W, H, i);
        std::this_thread::sleep_for(20ms);
        if (run.received() >= first_batch + 3) break;
    }
    auto result = run.finish();
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(printed, "ENCODER=H264 (x264) 320x240 30fps 2000kbps H264\nENCODER=H264 (x264) 320x240 30fps 2000kbps H264\n");
    const std::string status = "Кодирование: H264 (x264) · 320×240 · 30 FPS · 2 Мбит/с";
    EXPECT_EQ(run.seen().statuses, (std::vector<std::string>{status, status}));
    auto pics = run.pictures();
    // Pictures still inside a process when it is replaced or at the end are lost by design.
    ASSERT_GE(pics.size(), 6u);
    expect_whole_pictures(pics);
    std::vector<std::size_t> idrs;
    for (std::size_t i = 0; i < pics.size(); ++i)
        if (has_idr(pics[i].data)) idrs.push_back(i);
    ASSERT_EQ(idrs.size(), 2u);
    EXPECT_EQ(idrs[0], 0u);
    EXPECT_FALSE(pics[0].av1);
    EXPECT_EQ(pics[0].width, W);
    testing::TempDir dir;
    vc::write_file(dir.path() / "ff.h264", concat(pics));
    EXPECT_EQ(vc::decode_errors(dir.path() / "ff.h264"), "");
    auto rgb = vc::decode_first_rgb(dir.path() / "ff.h264", W, H);
    ASSERT_FALSE(rgb.empty());
    EXPECT_LE(vc::max_quadrant_error(rgb, W, H), 14);
}

// On a still screen the capture hands over a frame and then nothing for up to 500 ms. That
// frame's picture must reach the session while no further frame comes, not with the next
// one: waiting for a later frame is what made a change on a still screen show half a
// second late or more. No further frame is sent at all, so the check needs no tight timing.
TEST(EncoderThread, AFramesPictureComesWhileNoFurtherFrameFollows) {
    constexpr uint32_t W = 320, H = 240;
    EncoderRun run({{"PARLOWIND_ENCODER", "libx264"}}, 1000, 30);
    run.start();
    int i = 0;
    for (; run.received() < 3 && i < 500; ++i) {
        run.send(W, H, i);
        std::this_thread::sleep_for(40ms);
    }
    ASSERT_GE(run.received(), 3u);
    run.send(W, H, i);
    const Instant last = run.last_sent;
    std::optional<EncodedVideoFrame> picture;
    auto deadline = Clock::now() + 20s;
    while (!picture && Clock::now() < deadline) {
        auto r = run.out.recv_for(50ms);
        if (r.status == RecvStatus::Ok && r.value->captured_at == last) picture = std::move(r.value);
    }
    auto waited = std::chrono::duration<double, std::milli>(Clock::now() - last).count();
    ASSERT_TRUE(picture) << "the last frame's picture waits for a frame after it";
    EXPECT_EQ(vc::pictures_in(picture->data), 1);
    // The encoder's own time, not a wait for something else: the whole wait above bounds it.
    EXPECT_LE(picture->encode_ms, waited + 1.0);
    auto result = run.finish();
    ASSERT_TRUE(result && result->ok());
}

TEST(EncoderThread, KilledFfmpegLeavesTheHostAliveAndTheStreamResumes) {
    EncoderRun run({{"PARLOWIND_ENCODER", "libx264"}}, 1000, 30);
    run.start();
    // Frames until the first process has given pictures (units arrive with later frames).
    int i = 0;
    for (; run.received() < 2 && i < 500; ++i) {
        run.send(160, 120, i);
        std::this_thread::sleep_for(20ms);
    }
    auto children = ffmpeg_children();
    ASSERT_EQ(children.size(), 1u);
    auto before = run.pictures();
    ASSERT_GE(before.size(), 2u);
    ASSERT_EQ(::kill(children[0], SIGKILL), 0);
    // The next write fails, the frame after it starts a new process; frames until it gives an IDR.
    std::vector<EncodedVideoFrame> after;
    auto idr_seen = [&] { return std::any_of(after.begin(), after.end(), [](auto& p) { return has_idr(p.data); }); };
    for (int n = 0; !idr_seen() && n < 500; ++n, ++i) {
        run.send(160, 120, i);
        std::this_thread::sleep_for(20ms);
        for (auto& p : run.pictures()) after.push_back(std::move(p));
    }
    EXPECT_TRUE(idr_seen()) << "the stream resumes with a key frame from a new process";
    auto now_running = ffmpeg_children();
    ASSERT_EQ(now_running.size(), 1u);
    EXPECT_NE(now_running[0], children[0]);
    auto result = run.finish();
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(run.seen().statuses.size(), 2u);
    expect_whole_pictures(after);
    EXPECT_EQ(run.cache.lookup("libx264"), std::optional<bool>(true)) << "a process that gave pictures is no early death";
    EXPECT_TRUE(ffmpeg_children().empty()) << "the encoder's end kills and reaps its ffmpeg";
}

fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
    auto p = dir / "ffmpeg";
    std::ofstream(p) << "#!/bin/sh\ncase \"$*\" in\n  *lavfi*libx264*) exit 0 ;;\n  *lavfi*) exit 1 ;;\nesac\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(EncoderThread, AnEncoderThatDiesOrHangsTwiceGivesWayToOpenH264) {
    for (std::string body : {"exit 1", "exec sleep 30"}) {
        SCOPED_TRACE(body);
        testing::TempDir dir;
        auto fake = fake_ffmpeg(dir.path(), body);
        EncoderRun run({{"PARLOWIND_FFMPEG", fake.string()}}, 1000, 30);
        run.options.write_timeout = 300ms;
        run.start();
        for (int i = 0; i < 6; ++i) {
            run.send(640, 480, i);  // frames larger than the pipe's buffer
            std::this_thread::sleep_for(400ms);  // one frame per attempt: longer than a write's time limit
        }
        auto result = run.finish();
        ASSERT_TRUE(result && result->ok());
        const std::string x264 = "Кодирование: H264 (x264) · 640×480 · 30 FPS · 1 Мбит/с";
        EXPECT_EQ(run.seen().statuses,
                  (std::vector<std::string>{x264, x264, "Кодирование: OpenH264 · 640×480 · 30 FPS · 1 Мбит/с"}));
        EXPECT_EQ(run.cache.lookup("libx264"), std::optional<bool>(false));
        auto pics = run.pictures();
        ASSERT_EQ(pics.size(), 4u);
        EXPECT_TRUE(has_idr(pics[0].data));
    }
}

TEST(EncoderThread, FramesReplacedWhileFfmpegsInputIsFullCountAsDropped) {
    testing::TempDir dir;
    auto fake = fake_ffmpeg(dir.path(), "exec sleep 30");  // never reads its input
    EncoderRun run({{"PARLOWIND_FFMPEG", fake.string()}}, 1000, 30);
    EncoderStats stats;
    run.options.final_stats = &stats;
    run.options.write_timeout = 120s;
    run.start();
    run.send(1024, 1024, 0);  // its write blocks: far larger than the pipe's buffer
    // Each send returns once the blocked write has taken the frame before it aside for the
    // next turn, where every newer frame replaces the one waiting.
    for (int i = 1; i <= 5; ++i) run.send(1024, 1024, i);
    auto result = run.finish(30s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
    // Frame 0 is in the write that the pipeline's end cancels and frame 5 is the one still
    // waiting then; frames 1 to 4 were replaced.
    EXPECT_EQ(stats.dropped, 4u);
    EXPECT_EQ(stats.count, 0u);
}

TEST(EncoderThread, AHungFfmpegDoesNotOutliveThePipeline) {
    testing::TempDir dir;
    auto fake = fake_ffmpeg(dir.path(), "exec sleep 30");
    EncoderRun run({{"PARLOWIND_FFMPEG", fake.string()}}, 1000, 30);
    run.options.write_timeout = 120s;
    run.start();
    run.send(640, 480, 0);  // larger than the pipe's buffer: its write hangs
    run.send(640, 480, 1);  // waits in the channel while the first write hangs
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(children_named("sleep").size(), 1u) << "the stand-in ffmpeg hangs";
    auto start = std::chrono::steady_clock::now();
    auto result = run.finish(30s);
    ASSERT_TRUE(result.has_value()) << "the encoder thread is stuck in a write";
    EXPECT_TRUE(result->ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(children_named("").empty()) << "the hung process was killed and reaped";
}

}  // namespace
}  // namespace parlowind::media
