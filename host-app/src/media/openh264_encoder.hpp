#pragma once
// The built-in H.264 encoder (OpenH264), for when no external encoder can run.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "media/media_types.hpp"

class ISVCEncoder;

namespace parlowind::media {

// Largest picture the library takes: longer side 3840, shorter side 2160.
inline constexpr uint32_t kOpenH264MaxLong = 3840;
inline constexpr uint32_t kOpenH264MaxShort = 2160;

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size a frame is scaled to before it reaches OpenH264: unchanged when it fits, else
// shrunk with its aspect ratio kept, sides even and at least 2.
PictureSize openh264_fit(uint32_t width, uint32_t height);

// Threads for the encoder: logical processors as a 16-bit number, 1..8; 4 when unknown.
int openh264_threads(unsigned reported);

class OpenH264Encoder {
public:
    ~OpenH264Encoder();
    OpenH264Encoder(const OpenH264Encoder&) = delete;
    OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

    static Result<std::unique_ptr<OpenH264Encoder>> create(uint32_t bitrate_kbps, uint32_t fps);

    void force_intra();
    // One I420 picture (the picture size is fixed by the first call). The whole output for
    // the frame, NAL units behind 4-byte start codes; empty when the frame was skipped.
    Result<std::vector<uint8_t>> encode(std::span<const uint8_t> i420, uint32_t width, uint32_t height,
                                        int64_t timestamp_ms);

private:
    OpenH264Encoder() = default;
    ISVCEncoder* enc_ = nullptr;
    uint32_t bitrate_kbps_ = 0;
    uint32_t fps_ = 1;
    bool initialised_ = false;
    bool force_intra_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

}  // namespace parlowind::media
