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

// The bytes of one frame, shared read-only by whoever holds the frame: a vector of their
// own, or memory lent by its maker (a pool's buffer, a capture's shared-memory segment),
// which gets it back when the last holder lets go.
class PixelBuffer {
public:
    explicit PixelBuffer(std::vector<uint8_t> bytes)
        : own_(std::move(bytes)), data_(own_.data()), size_(own_.size()) {}
    // `keep` holds the lent memory until this buffer goes.
    PixelBuffer(const uint8_t* data, std::size_t size, std::shared_ptr<const void> keep)
        : data_(data), size_(size), keep_(std::move(keep)) {}
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

private:
    std::vector<uint8_t> own_;
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const void> keep_;
};

using Pixels = std::shared_ptr<const PixelBuffer>;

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
