#pragma once
// The media side of a connection: the tracks the session writes encoded samples into (appsrc
// into a payloader, or RTP packets written here for AV1), their transceivers and codec
// preferences.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <fmt/format.h>

#include "rtc/av1_rtp.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/session_inputs.hpp"
#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc::gst {

enum class TrackKind { H264, Av1, Opus };

// Running time of the pipeline now.
GstClockTime running_time(GstElement* pipeline);

class GstSampleTrack final : public SampleTrack {
public:
    GstSampleTrack(TrackKind kind, GstElement* pipeline, GstElement* appsrc, std::string id, uint32_t ssrc);
    ~GstSampleTrack() override;

    Result<void> write_sample(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point,
                              std::chrono::nanoseconds duration) override;

    std::string_view id() const override { return id_; }
    uint32_t ssrc() const override { return ssrc_; }

    void set_mid(std::string mid) {
        std::lock_guard lock(mid_mutex_);
        mid_ = std::move(mid);
    }

private:
    static constexpr size_t kMaxAccessUnit = 16 * 1024 * 1024;

    GstClockTime next_stamp(GstClockTime duration) { return stamps_.next(running_time(pipeline_), duration); }

    Result<void> push(GstBuffer* buffer) {
        GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
        if (flow != GST_FLOW_OK) return make_error(fmt::format("sample not taken: {}", gst_flow_get_name(flow)));
        return ok_result();
    }

    // One RTP packet: header, one-byte header extensions (mid, transport-wide sequence slot), payload.
    GstBuffer* av1_packet(const Av1Payload& p, uint32_t rtp_ts, GstClockTime pts);

    static constexpr uint8_t kMidExtensionId = 1;
    static constexpr uint8_t kTwccExtensionId = 4;

    TrackKind kind_;
    GstElement* pipeline_;
    GstElement* appsrc_;
    std::string id_;
    uint32_t ssrc_;
    std::vector<uint8_t> pending_;
    MediaStamps stamps_;
    uint16_t seq_ = 0;
    uint16_t twcc_ = 0;
    uint32_t rtp_offset_ = 0;
    std::mutex mid_mutex_;
    std::string mid_;
};

// Codec preferences of the video and audio transceivers (the offer's m= sections).
std::string video_preferences(bool av1, uint32_t ssrc);
std::string audio_preferences(uint32_t ssrc);

// The header extensions the offer names, carried by the payloader itself.
void add_extensions(GstElement* payloader, bool video);

GstElement* make_appsrc(const char* name, const std::string& caps, guint64 max_bytes);

// Links `last` to a new request pad of webrtcbin and sets up its transceiver.
Result<void> attach_transceiver(GstElement* last, GstElement* webrtc, const std::string& preferences, bool nack);

}  // namespace parlowind::rtc::gst
