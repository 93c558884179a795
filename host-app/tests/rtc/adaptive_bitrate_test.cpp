#include "rtc/adaptive_bitrate.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace parlowind::rtc {
namespace {

std::shared_ptr<EncoderControl> control_at(uint32_t target, uint32_t current) {
    StartRequest request;
    request.capture.bitrate_kbps = target;
    request.adaptive = true;
    auto c = EncoderControl::create(request);
    c->current_kbps.store(current);
    return c;
}

TEST(AdaptiveBitrate, FollowsTheTable) {
    struct Case {
        double loss, rtt;
        uint32_t target, current;
        std::optional<uint32_t> stored;  // none: nothing changes, no event
    };
    const Case cases[] = {
        {0.02, 0.100, 8000, 8000, std::nullopt},  // moderate band: unchanged
        {0.12, 0.100, 8000, 8000, 6000},          // heavy loss: x0.75, a step of 2000 (at least 400)
        {0.00, 0.100, 5000, 5000, 5000},          // no loss: 5300 is above the target, kept at 5000
        {0.004, 0.300, 4000, 4000, 3800},         // 4240 capped by the round trip to 3800, a step of 200
        {0.05, 0.100, 8000, 8000, 7200},          // moderate loss: x0.9
        {0.05, 0.100, 8000, 2100, 2000},          // 1890 would fall below target / 4 = 2000
        {0.20, 0.100, 1000, 600, 500},            // 450 raised to the floor of 500: a step of 100 (at least 50)
        {0.001, 0.100, 4000, 1000, 1060},         // growth: a step of 60 (at least 50)
        {0.001, 0.100, 20000, 700, std::nullopt}, // 742: a step of 42 is below 50
        {0.01, 0.300, 8000, 8000, 7600},          // only the round trip: x0.95
    };
    for (const auto& c : cases) {
        auto control = control_at(c.target, c.current);
        AdaptiveBitrate rule;
        auto stored = rule.on_statistics({{c.loss, c.rtt}}, *control);
        EXPECT_EQ(stored, c.stored) << c.loss << " " << c.rtt << " " << c.current;
        EXPECT_EQ(control->current_kbps.load(), c.stored.value_or(c.current));
    }
}

TEST(AdaptiveBitrate, TakesTheWorstEntryAndIgnoresWhatIsNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto link = worst_link({{0.01, 0.05}, {0.2, nan}, {std::nullopt, 0.4}, {nan, std::nullopt}});
    ASSERT_TRUE(link);
    EXPECT_DOUBLE_EQ(link->loss, 0.2);
    EXPECT_DOUBLE_EQ(link->rtt, 0.4);
    EXPECT_FALSE(worst_link({}));
}

TEST(AdaptiveBitrate, ActsOnEachReceiverReportOnce) {
    auto control = control_at(8000, 8000);
    AdaptiveBitrate rule;
    // Before the viewer's first receiver report there is no entry: nothing happens.
    EXPECT_EQ(rule.on_statistics({}, *control), std::nullopt);
    EXPECT_EQ(rule.on_statistics({{0.12, 0.1}}, *control), 6000u);
    // The same report read again on the next ticks must not cut the bitrate again.
    EXPECT_EQ(rule.on_statistics({{0.12, 0.1}}, *control), std::nullopt);
    EXPECT_EQ(rule.on_statistics({{0.12, 0.1}}, *control), std::nullopt);
    EXPECT_EQ(control->current_kbps.load(), 6000u);
    // A new report acts again.
    EXPECT_EQ(rule.on_statistics({{0.11, 0.1}}, *control), 4500u);
    // A new connection starts afresh, even with equal figures.
    rule.reset();
    EXPECT_EQ(rule.on_statistics({{0.11, 0.1}}, *control), 3375u);
}

}  // namespace
}  // namespace parlowind::rtc
