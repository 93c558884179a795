#pragma once
// The encoder thread's body: turns captured frames into H.264 or AV1 pictures.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "ffmpeg/ffmpeg_encoder.hpp"
#include "media/media_types.hpp"

namespace parlowind::media {

// Runs until the frame channel closes. An error ends the thread (the caller reports it).
Result<void> run_encoder(Receiver<CapturedFrame> frames, EncodedVideoSender out, EventSender events,
                         SharedBool keyframe_request, std::shared_ptr<EncoderControl> control);

struct EncoderStats;

// Where the encoder looks for ffmpeg and how long it waits on it (tests inject these).
struct EncoderOptions {
    ffmpeg::FfmpegOptions ffmpeg;
    // A frame write that makes no progress for this long counts as a failed write.
    std::chrono::milliseconds write_timeout{5000};
    // When set, receives the statistics as the thread ends.
    EncoderStats* final_stats = nullptr;
};

Result<void> run_encoder_with(Receiver<CapturedFrame> frames, EncodedVideoSender out, EventSender events,
                              SharedBool keyframe_request, std::shared_ptr<EncoderControl> control,
                              const EncoderOptions& options);

// What one frame asks of the encoder, read from EncoderControl.
struct EncoderRequest {
    uint32_t kbps = 500;
    uint32_t fps = 1;
    bool av1 = false;
    bool adaptive = false;
};
EncoderRequest read_encoder_request(const EncoderControl& control);

// Parameters the current backend was built with.
struct BuildParams {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t kbps = 0;
    uint32_t fps = 0;
    bool av1 = false;  // effective: true only for an ffmpeg AV1 encoder
};

// In adaptive mode only a change of at least 20 percent of the built bitrate counts.
bool params_changed(const EncoderRequest& request, const BuildParams& built);

// Output rate and bitrate over windows of about a second.
struct EncoderStats {
    std::optional<Instant> window_start;
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint32_t fps = 0;
    uint32_t kbps = 0;
    // Captured frames let go unencoded: a newer one replaced them while ffmpeg's input was full.
    uint64_t dropped = 0;

    void update(std::size_t picture_bytes, Instant now);
};

}  // namespace parlowind::media
