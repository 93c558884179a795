#pragma once
// What the session loop reads from outside and turns into values: the signaling drop test's
// variable, the viewer's ICE candidates and the duration of each video sample.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc {

// PARLOWIND_DROP_WS_AFTER: whole seconds, an optional leading "+", decimal digits only and at
// most 2^64 - 1; anything else (or no variable) is none.
std::optional<uint64_t> drop_ws_after(const char* value);

// The candidate of an "ice_candidate" message: "candidate" (text, else empty), "sdp_mid"
// (text, else absent) and "sdp_mline_index" (a non-negative whole number, its low 16 bits,
// else absent).
IceCandidateInit candidate_from_message(const nlohmann::json& message);

// The duration of a video sample: the time since the last frame written to this peer, or
// 1 / fps for the first one (and for a capture instant earlier than the last); kept between
// 1 ms and 500 ms, a second or more counting as 500 ms.
std::chrono::nanoseconds sample_duration(std::optional<std::chrono::steady_clock::time_point> last_frame_at,
                                         std::chrono::steady_clock::time_point captured_at, uint32_t fps);

// Stamps of one track's samples, in nanoseconds of the pipeline's running time. They follow
// the durations written (the receiver's jitter buffer and lip sync rely on a steady media
// clock) and start at the running time. They catch up with it after a long gap (a pause, a
// stall) so that the stream does not fall ever further behind, and never run ahead of it: the
// network side holds a sample back until its stamp is due, so stamps set ahead by a first
// sample that came late (an encoder still starting) would delay every later sample as much.
class MediaStamps {
public:
    // The stamp of a sample written at running time `now` that lasts `duration`.
    uint64_t next(uint64_t now, uint64_t duration);

private:
    bool started_ = false;
    uint64_t next_ = 0;
};

}  // namespace parlowind::rtc
