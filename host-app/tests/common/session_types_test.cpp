/*
 * Checks the limits that EncoderControl puts on bitrate, frame rate and width, both at creation
 * and on later writes, and how its target and current bitrates interact. It also checks that
 * replacing the audio mix drops gains absent from the new map.
 */
#include "rtc/session_types.hpp"

#include <gtest/gtest.h>

namespace parlowind {
namespace {

TEST(EncoderControl, StartValuesAreClampedToTheirMinimums) {
    StartRequest zero;
    zero.capture.bitrate_kbps = 0;
    zero.capture.fps = 0;
    zero.capture.max_width = 0;
    auto c = EncoderControl::create(zero);
    EXPECT_EQ(c->target_kbps, 500u);
    EXPECT_EQ(c->current_kbps, 500u);
    EXPECT_EQ(c->fps, 1u);
    EXPECT_EQ(c->max_width, 2u);
}

TEST(EncoderControl, WritesApplyTheirClamps) {
    StartRequest req;
    req.capture.bitrate_kbps = 8000;
    auto c = EncoderControl::create(req);
    struct Case { uint32_t in, stored; };
    for (auto [in, stored] : {Case{499, 500}, Case{500, 500}, Case{501, 501}}) {
        c->set_bitrate(in);
        EXPECT_EQ(c->target_kbps, stored);
        EXPECT_EQ(c->current_kbps, stored);
    }
    // The width has a floor of 2 but is not rounded to even, as the 3 below shows.
    c->set_video(0, 1);
    EXPECT_EQ(c->fps, 1u);
    EXPECT_EQ(c->max_width, 2u);
    c->set_video(60, 3);
    EXPECT_EQ(c->max_width, 3u);

    c->set_bitrate(20000);
    // The current bitrate is held between a quarter of the target and the target: 20000 / 4 = 5000
    // lifts 1000, and 90000 falls to 20000.
    c->set_current(1000);  // below target / 4
    EXPECT_EQ(c->current_kbps, 5000u);
    c->set_current(90000);
    EXPECT_EQ(c->current_kbps, 20000u);
    c->set_adaptive(false);  // still copies the target
    EXPECT_EQ(c->current_kbps, 20000u);
    c->set_current(6000);
    EXPECT_EQ(c->encoder_kbps(), 20000u);  // adaptive off: the target counts
    c->set_adaptive(true);
    // Written again after the switch, so the check does not depend on what the switch does to the
    // current value.
    c->set_current(6000);
    EXPECT_EQ(c->encoder_kbps(), 6000u);
}

TEST(AudioMixShared, ReplacesTheWholeMap) {
    AudioMixShared mix;
    mix.replace({{"mic:a", 0.5f}});
    EXPECT_EQ(mix.gain("mic:a"), 0.5f);
    mix.replace({{"loopback:b", 2.0f}});
    EXPECT_EQ(mix.gain("mic:a"), std::nullopt);
    EXPECT_EQ(mix.gain("loopback:b"), 2.0f);
}

}  // namespace
}  // namespace parlowind
