#include "rtc/session_inputs.hpp"
#include "rtc/answer_check.hpp"

#include <initializer_list>
#include <utility>
#include <vector>
#include <string>

#include <gtest/gtest.h>

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DropWsAfter, ReadsWholeSecondsOnly) {
    struct Case {
        const char* text;
        std::optional<uint64_t> seconds;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-5", std::nullopt},
        {"5s", std::nullopt},
        {" 5", std::nullopt},
        {"0", 0},
        {"+3", 3},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_ws_after(c.text), c.seconds) << (c.text ? c.text : "(unset)");
}

TEST(RemoteCandidate, TakesOnlyFieldsOfTheRightKind) {
    struct Case {
        const char* message;
        IceCandidateInit expected;
    };
    const Case cases[] = {
        {R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdp_mid":"0","sdp_mline_index":1})",
         {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 1}},
        {R"({"sdp_mline_index":1.0})", {"", std::nullopt, std::nullopt}},
        {R"({"sdp_mline_index":-1})", {"", std::nullopt, std::nullopt}},
        {R"({"sdp_mline_index":"0"})", {"", std::nullopt, std::nullopt}},
        {R"({"sdp_mline_index":65537})", {"", std::nullopt, 1}},
        {R"({"candidate":5,"sdp_mid":null})", {"", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(candidate_from_message(nlohmann::json::parse(c.message)), c.expected) << c.message;
    }
}

// Session descriptions as the host offers and a browser answers them, cut to what matters here.
std::string description(std::initializer_list<const char*> media) {
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1 application2\r\n";
    for (const char* m : media) sdp += std::string("m=") + m + "\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\n";
    return sdp;
}

TEST(AnswerFitsOffer, OnlyFormatsTheOfferNamedInItsSections) {
    const std::string h264 = description(
        {"video 9 UDP/TLS/RTP/SAVPF 102 96", "audio 9 UDP/TLS/RTP/SAVPF 111", "application 9 UDP/DTLS/SCTP webrtc-datachannel"});
    const std::string av1 = description(
        {"video 9 UDP/TLS/RTP/SAVPF 104", "audio 9 UDP/TLS/RTP/SAVPF 111", "application 9 UDP/DTLS/SCTP webrtc-datachannel"});
    struct Case {
        const std::string& offer;
        std::string answer;
        bool fits;
    };
    const Case cases[] = {
        {h264, description({"video 9 UDP/TLS/RTP/SAVPF 102 96", "audio 9 UDP/TLS/RTP/SAVPF 111",
                            "application 9 UDP/DTLS/SCTP webrtc-datachannel"}), true},
        {h264, description({"video 9 UDP/TLS/RTP/SAVPF 102", "audio 9 UDP/TLS/RTP/SAVPF 111",
                            "application 9 UDP/DTLS/SCTP webrtc-datachannel"}), true},
        {av1, description({"video 9 UDP/TLS/RTP/SAVPF 104", "audio 9 UDP/TLS/RTP/SAVPF 111",
                           "application 9 UDP/DTLS/SCTP webrtc-datachannel"}), true},
        // A section the viewer turned down (port 0) still names the offered formats.
        {h264, description({"video 0 UDP/TLS/RTP/SAVPF 102", "audio 9 UDP/TLS/RTP/SAVPF 111",
                            "application 9 UDP/DTLS/SCTP webrtc-datachannel"}), true},
        // Lines ended by "\n" alone.
        {h264, "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 102\nm=audio 9 UDP/TLS/RTP/SAVPF 111\n", true},
        // The answer to the AV1 offer, arriving after the H.264 one replaced it.
        {h264, description({"video 9 UDP/TLS/RTP/SAVPF 104", "audio 9 UDP/TLS/RTP/SAVPF 111",
                            "application 9 UDP/DTLS/SCTP webrtc-datachannel"}), false},
        {av1, description({"video 9 UDP/TLS/RTP/SAVPF 102 96", "audio 9 UDP/TLS/RTP/SAVPF 111",
                           "application 9 UDP/DTLS/SCTP webrtc-datachannel"}), false},
        // Sections in another order, one more than offered, none at all.
        {h264, description({"audio 9 UDP/TLS/RTP/SAVPF 111", "video 9 UDP/TLS/RTP/SAVPF 102 96"}), false},
        {h264, description({"video 9 UDP/TLS/RTP/SAVPF 102", "audio 9 UDP/TLS/RTP/SAVPF 111",
                            "application 9 UDP/DTLS/SCTP webrtc-datachannel", "audio 9 UDP/TLS/RTP/SAVPF 111"}), false},
        {h264, description({}), false},
        {"", description({"video 9 UDP/TLS/RTP/SAVPF 102"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_fits_offer(c.offer, c.answer), c.fits) << c.answer;
}

TEST(SampleDuration, FollowsCaptureInstantsWithinItsClamps) {
    const auto t = Clock::time_point{} + 100s;
    struct Case {
        std::optional<Clock::duration> last_before;  // when the last frame was written, before t
        int64_t later_by_ns;                          // the new frame's instant relative to t
        uint32_t fps;
        std::chrono::nanoseconds expected;
    };
    const Case cases[] = {
        {0ns, 40'000'000, 30, 40ms},                  // 40 ms apart
        {0ns, 0, 30, 1ms},                            // the same instant
        {0ns, 2'000'000'000, 30, 500ms},              // a gap of 2 s
        {0ns, 700'000'000, 30, 500ms},                // a gap of 700 ms
        {0ns, -5'000'000, 30, 33'333'333ns},          // earlier than the last: 1 / fps
        {0ns, 1'000'000'000, 30, 500ms},              // exactly one second
    };
    for (const auto& c : cases) {
        auto last = c.last_before ? std::optional(t - *c.last_before) : std::nullopt;
        auto d = sample_duration(last, t + std::chrono::nanoseconds(c.later_by_ns), c.fps);
        EXPECT_NEAR(static_cast<double>(d.count()), static_cast<double>(c.expected.count()), 1000.0) << c.later_by_ns;
    }
    // The first frame to a new peer: 1 / fps as a 32-bit float; fps 0 counts as 1, which the clamp makes 500 ms.
    EXPECT_NEAR(static_cast<double>(sample_duration(std::nullopt, t, 30).count()), 33'333'333.0, 1000.0);
    EXPECT_EQ(sample_duration(std::nullopt, t, 0), 500ms);
    EXPECT_EQ(sample_duration(std::nullopt, t, 2000), 1ms);
}

// Stamps against the running time at each write (ms): a late first sample, then steady ones;
// a burst; a long stall; samples that come slower than their durations.
TEST(MediaStamps, FollowDurationsNeverAheadOfTheRunningTime) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> writes;  // running time, duration (ms)
        std::vector<uint64_t> expected;                     // stamps (ms)
    };
    const Case cases[] = {
        // Steady writes keep the durations' spacing even when the writes wobble.
        {"steady", {{1000, 33}, {1034, 33}, {1066, 33}, {1101, 33}}, {1000, 1033, 1066, 1099}},
        // The first sample came 300 ms late (an encoder starting) and the ones queued behind it
        // follow at once: the stamps stay with the running time instead of running 300 ms
        // ahead of it for good.
        {"late first", {{1300, 33}, {1302, 33}, {1304, 33}, {1337, 33}, {1370, 33}}, {1300, 1302, 1304, 1337, 1370}},
        // A burst of queued samples: never stamped past the running time, order kept.
        {"burst", {{500, 20}, {500, 20}, {500, 20}, {560, 20}}, {500, 500, 500, 520}},
        // Samples slower than their durations stay on the durations' clock until a second
        // behind, then catch up.
        {"slow", {{0, 100}, {150, 100}, {300, 100}, {1500, 100}, {1600, 100}}, {0, 100, 200, 1500, 1600}},
    };
    for (const auto& c : cases) {
        MediaStamps stamps;
        std::vector<uint64_t> got;
        for (auto [now, duration] : c.writes) {
            uint64_t stamp = stamps.next(now * 1'000'000, duration * 1'000'000);
            EXPECT_LE(stamp, now * 1'000'000) << c.what;
            got.push_back(stamp / 1'000'000);
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace parlowind::rtc
