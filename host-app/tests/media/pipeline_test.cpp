// The whole video pipeline under Xvfb: capture thread, encoder thread, previews, stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "media/capture_x11.hpp"
#include "media/pipeline.hpp"
#include "xvfb.hpp"

namespace parlowind::media {
namespace {

using namespace std::chrono_literals;

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PARLOWIND_DISABLE_FFMPEG", "1", 1);  // the built-in encoder is enough here
        x_.set_root_colour(0x336699);
        auto targets = x11::list_targets();
        ASSERT_FALSE(targets.empty());
        config_.source_id = targets.front().id;
        config_.source_is_window = false;
        config_.fps = 30;
        config_.max_width = 640;
        StartRequest req;
        req.capture = config_;
        control_ = EncoderControl::create(req);
    }

    // A failed assertion must not leave a capture running into the next test's X server.
    void TearDown() override {
        for (auto& stop : stops_) stop->store(true);
    }

    PipelineHandle start(EncodedVideoSender encoded, PreviewSender previews, EventSender events) {
        PipelineHandle h = start_video_pipeline(config_, std::move(encoded), std::move(previews), std::move(events),
                                                control_);
        stops_.push_back(h.stop);
        return h;
    }

    test::Xvfb xvfb_;
    test::XClient x_;
    CaptureConfig config_;
    std::shared_ptr<EncoderControl> control_;
    std::vector<SharedBool> stops_;
};

// 0xRRGGBB of the preview's top-left pixel (the cursor sits elsewhere).
uint32_t corner_colour(const PreviewImage& p) {
    if (p.rgba.size() < 4) return 0xFFFFFFFFu;
    return uint32_t(p.rgba[0]) << 16 | uint32_t(p.rgba[1]) << 8 | p.rgba[2];
}

// NAL unit types of an Annex-B access unit with 4-byte start codes.
std::vector<int> nal_types(const std::vector<uint8_t>& au) {
    std::vector<int> out;
    for (std::size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) out.push_back(au[i + 4] & 0x1F);
    return out;
}

// Drains the pipeline's outputs until both channels have closed (their threads ended),
// then checks that no error was reported on the way.
void expect_both_end(Receiver<EncodedVideoFrame>& erx, Receiver<PreviewPtr>& prx, Receiver<SessionEvent>& vrx) {
    RecvStatus e = RecvStatus::Ok, q = RecvStatus::Ok;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((e != RecvStatus::Closed || q != RecvStatus::Closed) && std::chrono::steady_clock::now() < deadline) {
        if (e != RecvStatus::Closed) e = erx.recv_for(100ms).status;
        if (q != RecvStatus::Closed) q = prx.recv_for(100ms).status;
    }
    EXPECT_EQ(e, RecvStatus::Closed);
    EXPECT_EQ(q, RecvStatus::Closed);
    bool error = false;
    while (auto ev = vrx.try_recv().value) error |= ev->get<SessionEvent::Error>() != nullptr;
    EXPECT_FALSE(error);
}

std::set<std::string> thread_names() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        out.insert(name);
    }
    return out;
}

TEST_F(Pipeline, EncodesFramesWithAKeyFrameOnRequestAndStopEndsBothThreads) {
    auto [etx, erx] = make_channel<EncodedVideoFrame>(2);
    auto [ptx, prx] = make_channel<PreviewPtr>(2);
    auto [vtx, vrx] = make_channel<SessionEvent>();
    PipelineHandle h = start(std::move(etx), std::move(ptx), std::move(vtx));

    std::optional<EncodedVideoFrame> first;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!first && std::chrono::steady_clock::now() < until) {
        auto f = erx.recv_for(500ms);
        if (f.status == RecvStatus::Ok && !f.value->data.empty()) first = std::move(f.value);
    }
    ASSERT_TRUE(first) << "no encoded frame";
    EXPECT_EQ(first->width, 640u);
    EXPECT_EQ(first->height, 360u);
    EXPECT_FALSE(first->av1);
    const auto types = nal_types(first->data);
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "first picture is not a key frame";
    auto p = prx.recv_for(5s);
    ASSERT_EQ(p.status, RecvStatus::Ok);
    EXPECT_EQ((*p.value)->width, 640u);

    // On a still screen the repeats are plain pictures until the handle asks for a key frame.
    auto next_picture = [&]() -> std::optional<EncodedVideoFrame> {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto f = erx.recv_for(500ms);
            if (f.status == RecvStatus::Ok && !f.value->data.empty()) return std::move(f.value);
        }
        return std::nullopt;
    };
    auto is_idr = [](const EncodedVideoFrame& f) {
        const auto t = nal_types(f.data);
        return std::find(t.begin(), t.end(), 5) != t.end();
    };
    auto plain = next_picture();
    ASSERT_TRUE(plain) << "no picture after the first";
    EXPECT_FALSE(is_idr(*plain)) << "a key frame nobody asked for";
    h.keyframe_request->store(true);
    bool idr = false;
    for (int i = 0; i < 6 && !idr; ++i) {  // pictures made before the request come first
        auto f = next_picture();
        ASSERT_TRUE(f) << "no picture after the request";
        idr = is_idr(*f);
    }
    EXPECT_TRUE(idr) << "the key-frame request was not served";
    // The OS knows the two threads by their names cut to its limit of 15 bytes.
    const auto names = thread_names();
    EXPECT_TRUE(names.count("parlowind-captu")) << "no capture thread";
    EXPECT_TRUE(names.count("parlowind-encod")) << "no encoder thread";

    h.stop->store(true);
    // Both threads end: their senders go, so both channels close.
    expect_both_end(erx, prx, vrx);
}

TEST_F(Pipeline, ReleasingTheEncodedReceiverKeepsThePipelineGoingUntilStop) {
    auto [etx, erx] = make_channel<EncodedVideoFrame>(2);
    auto [ptx, prx] = make_channel<PreviewPtr>(2);
    auto [vtx, vrx] = make_channel<SessionEvent>();
    PipelineHandle h = start(std::move(etx), std::move(ptx), std::move(vtx));
    ASSERT_EQ(prx.recv_for(10s).status, RecvStatus::Ok);
    erx.close();
    // New pictures still give previews, and the screen going still right after a change
    // still shows the change.
    for (uint32_t colour : {0x112233u, 0x445566u, 0x778899u}) {
        x_.set_root_colour(colour);
        uint32_t seen = 0xFFFFFFFFu;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (seen != colour && std::chrono::steady_clock::now() < until) {
            auto p = prx.recv_for(500ms);
            ASSERT_NE(p.status, RecvStatus::Closed);
            if (p.status == RecvStatus::Ok) seen = corner_colour(**p.value);
        }
        ASSERT_EQ(seen, colour) << std::hex << "the preview kept showing 0x" << seen;
    }
    h.stop->store(true);
    RecvStatus q = RecvStatus::Ok;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (q != RecvStatus::Closed && std::chrono::steady_clock::now() < deadline) q = prx.recv_for(100ms).status;
    EXPECT_EQ(q, RecvStatus::Closed);
}

TEST_F(Pipeline, StopBeforeAnyFrameEndsBothThreads) {
    auto [etx, erx] = make_channel<EncodedVideoFrame>(2);
    auto [ptx, prx] = make_channel<PreviewPtr>(2);
    auto [vtx, vrx] = make_channel<SessionEvent>();
    // The source is there: only the stop flag can end the threads.
    PipelineHandle h = start(std::move(etx), std::move(ptx), std::move(vtx));
    h.stop->store(true);
    // A frame or a preview may have slipped out before the flag was seen; then both close.
    expect_both_end(erx, prx, vrx);
}

TEST_F(Pipeline, MissingSourceEndsBothThreadsWithTheCaptureError) {
    config_.source_id = 0x7ffffd;
    config_.source_is_window = true;
    auto [etx, erx] = make_channel<EncodedVideoFrame>(2);
    auto [ptx, prx] = make_channel<PreviewPtr>(2);
    auto [vtx, vrx] = make_channel<SessionEvent>();
    start(std::move(etx), std::move(ptx), std::move(vtx));
    EXPECT_EQ(erx.recv_for(10s).status, RecvStatus::Closed);
    auto ev = vrx.recv_for(5s);
    ASSERT_EQ(ev.status, RecvStatus::Ok);
    ASSERT_NE(ev.value->get<SessionEvent::Error>(), nullptr);
    EXPECT_EQ(ev.value->get<SessionEvent::Error>()->text, "Захват остановлен: источник больше не доступен");
}

}  // namespace
}  // namespace parlowind::media
