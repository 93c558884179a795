#pragma once
// Records that travel through the video pipeline's channels.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/channel.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::media {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using SharedBool = std::shared_ptr<std::atomic<bool>>;

// Controls one running video pipeline. keyframe_request starts true so that the first
// frame the encoder handles is a key frame.
struct PipelineHandle {
    SharedBool stop = std::make_shared<std::atomic<bool>>(false);
    SharedBool keyframe_request = std::make_shared<std::atomic<bool>>(true);
};

using Pixels = std::shared_ptr<const std::vector<uint8_t>>;

// BGRA, tight rows of 4 * width bytes.
struct CapturedFrame {
    Instant captured_at{};
    Pixels pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// RGBA, alpha 255, tight rows.
struct PreviewImage {
    std::vector<uint8_t> rgba;
    std::size_t width = 0;
    std::size_t height = 0;
};
using PreviewPtr = std::shared_ptr<const PreviewImage>;

struct EncodedVideoFrame {
    std::vector<uint8_t> data;
    Instant captured_at{};
    uint32_t width = 0;
    uint32_t height = 0;
    float encode_ms = 0;
    uint32_t fps = 0;
    uint32_t kbps = 0;
    bool av1 = false;
};

using EventSender = Sender<SessionEvent>;
using PreviewSender = Sender<PreviewPtr>;
using EncodedVideoSender = Sender<EncodedVideoFrame>;

}  // namespace parlowind::media
