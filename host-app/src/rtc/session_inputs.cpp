/*
 * Turns outside input into bounded values: a variable's text into seconds, a JSON message into a
 * candidate, and capture times into sample durations and stamps. Only MediaStamps keeps state
 * between calls.
 */
#include "rtc/session_inputs.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace parlowind::rtc {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::optional<uint64_t> drop_ws_after(const char* value) {
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying: after 1844674407370955161 a 5 still fits (2^64 - 1), a 6 gives
        // none.
        if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

std::chrono::nanoseconds sample_duration(std::optional<Clock::time_point> last_frame_at, Clock::time_point captured_at,
                                         uint32_t fps) {
    using namespace std::chrono;
    nanoseconds d;
    if (last_frame_at && captured_at >= *last_frame_at) {
        d = duration_cast<nanoseconds>(captured_at - *last_frame_at);
    } else {
        // 60 fps gives about 16.7 ms; 0 counts as 1 fps, whose full second becomes 500 ms below.
        float seconds = 1.0f / static_cast<float>(fps == 0 ? 1 : fps);
        d = duration_cast<nanoseconds>(duration<float>(seconds));
    }
    if (d >= 1s) return 500ms;
    if (d < 1ms) return 1ms;
    if (d > 500ms) return 500ms;
    return d;
}

uint64_t MediaStamps::next(uint64_t now, uint64_t duration) {
    constexpr uint64_t kCatchUpAfter = 1'000'000'000;
    if (!started_ || now > next_ + kCatchUpAfter) {
        next_ = now;
        started_ = true;
    }
    // In milliseconds: a first 20 ms sample at 5000 is stamped 5000 and the next is due at 5020;
    // if that one comes at 5015 it gets 5015, and 5035 follows.
    uint64_t stamp = std::min(next_, now);
    next_ = stamp + duration;
    return stamp;
}

IceCandidateInit candidate_from_message(const json& message) {
    IceCandidateInit c;
    auto text = message.find("candidate");
    if (text != message.end() && text->is_string()) c.candidate = text->get<std::string>();
    auto mid = message.find("sdp_mid");
    if (mid != message.end() && mid->is_string()) c.sdp_mid = mid->get<std::string>();
    auto index = message.find("sdp_mline_index");
    // Only a non-negative whole number counts; 1.0 and "0" do not.
    if (index != message.end() && index->is_number_unsigned()) {
        // 65537 becomes 1.
        c.sdp_mline_index = static_cast<uint16_t>(index->get<uint64_t>() & 0xFFFF);
    }
    return c;
}

}  // namespace parlowind::rtc
