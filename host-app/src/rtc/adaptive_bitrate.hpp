#pragma once
// The adaptive bitrate rule: once a second the encoder's current bitrate follows what the
// viewer's receiver reports say about loss and round trip. Pure, apart from the small
// memory of the last report seen.

#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/session_types.hpp"

namespace parlowind::rtc {

// One remote-inbound entry of the connection's statistics; absent values are not numbers.
struct RemoteInbound {
    std::optional<double> fraction_lost;    // 0..1
    std::optional<double> round_trip_time;  // seconds
    bool operator==(const RemoteInbound&) const = default;
};

struct LinkFigures {
    double loss = 0;
    double rtt = 0;
};

// The worst loss and the worst round trip among the entries (values that are not numbers
// ignored, both starting from 0); none when there is no entry.
std::optional<LinkFigures> worst_link(const std::vector<RemoteInbound>& entries);

// The next bitrate for `current_kbps`, before the clamp to the target's range; none when the
// step would be smaller than the larger of current / 20 and 50 kbit/s.
std::optional<uint32_t> adaptive_next_kbps(uint32_t current_kbps, LinkFigures link);

// Applies the rule once a second. A receiver report stays in the statistics until the next
// one arrives, so a report seen before is not acted on again: one loss must cut the bitrate
// once, not every second until the viewer reports again.
class AdaptiveBitrate {
public:
    // The value stored in `control.current_kbps` (to be reported to the user), or none when
    // nothing changed.
    std::optional<uint32_t> on_statistics(const std::vector<RemoteInbound>& entries, EncoderControl& control);

    // A new connection starts without a report seen.
    void reset() { last_.reset(); }

private:
    std::optional<std::vector<RemoteInbound>> last_;
};

}  // namespace parlowind::rtc
