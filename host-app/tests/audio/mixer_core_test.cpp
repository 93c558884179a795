// The mixer's block, fed with synthetic sound: sums, noise gate, echo canceller,
// automatic gain, Opus and the level reports.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio/dsp.hpp"
#include "audio/mixer.hpp"

namespace pa = parlowind::audio;
using namespace std::chrono_literals;

namespace {

// Small deterministic noise source.
struct Noise {
    // The seed is fixed and part of the object, so each new Noise repeats the same sequence. Two
    // runs that each create their own get identical input and can be compared directly.
    uint32_t state = 12345;
    float next(float amplitude) {
        // Overflow is intended here: unsigned arithmetic wraps modulo 2^32, which keeps the
        // sequence the same on each platform.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Dividing by 2^24 gives 0 up to but not including
        // 1, then the range is stretched to -1..1. For example, state >> 8 equal to 2^23 gives 0.5
        // * 2 - 1 = 0.
        return amplitude * (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
    }
};

// The caller owns `frame` and passes the same counter for successive blocks, so the sine continues
// without a phase jump at the block edges. A jump would add clicks and false zero crossings.
std::vector<float> tone_block(double hz, float amplitude, uint64_t& frame) {
    std::vector<float> b(pa::kBlockValues);
    for (std::size_t i = 0; i < pa::kBlockFrames; ++i, ++frame) {
        float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000.0));
        b[2 * i] = v;
        b[2 * i + 1] = v;
    }
    return b;
}

// This is a plain sum of squares, not divided by the length, so two results compare only when they
// cover the same number of values. The sum is a double so that many small squares are not lost.
double energy(std::span<const float> v) {
    double e = 0;
    for (float x : v) e += static_cast<double>(x) * x;
    return e;
}

}  // namespace

TEST(MixerCore, SumsSystemAndMicrophonesSeparately) {
    pa::MixerCore core({"loopback:a", "mic:b", "loopback:c"}, pa::MixClock::now());
    // The third vector holds 100 interleaved values, so it ends after index 99.
    std::vector<float> a(pa::kBlockValues, 0.1f), b(pa::kBlockValues, 0.2f), c(100, 0.3f);
    core.add_samples(0, a);
    core.add_samples(1, b);
    core.add_samples(2, c);  // short: adds to the first positions only
    core.mix(false, false);
    auto mix = core.mix_buffer();
    EXPECT_FLOAT_EQ(mix[0], 0.6f);
    EXPECT_FLOAT_EQ(mix[99], 0.6f);
    // The extra terms cancel out and leave 0.3, which is 0.1 from a plus 0.2 from b. Index 100 is
    // the first one that c no longer reaches.
    EXPECT_FLOAT_EQ(mix[100], 0.3f + 0.0f * 0.0f + 0.3f - 0.3f);  // a + b only
    // The same position is 0.6 in the full mix but 0.2 here, because only the device with the
    // "mic:" id counts towards the microphone block.
    EXPECT_FLOAT_EQ(core.microphone_block()[5], 0.2f);
    EXPECT_EQ(core.queued(0), 0u);
    core.mix(false, false);  // nothing queued: silence, nothing waits
    EXPECT_FLOAT_EQ(core.mix_buffer()[0], 0.0f);
}

TEST(MixerCore, NonFiniteSamplesNeverReachCancellerOrOutput) {
    pa::MixerCore core({"loopback:a", "mic:b"}, pa::MixClock::now());
    ASSERT_TRUE(core.init_encoder());
    std::vector<float> bad(pa::kBlockValues, 0.2f);
    // The bad values sit at even and odd positions, so both stereo channels are hit.
    bad[0] = std::numeric_limits<float>::quiet_NaN();
    bad[7] = std::numeric_limits<float>::infinity();
    bad[9] = -std::numeric_limits<float>::infinity();
    auto now = pa::MixClock::now();
    for (int i = 0; i < 20; ++i) {
        // Fresh copies each round put the bad values into all 20 blocks, whatever add_samples does
        // with its argument.
        auto sys = bad, mic = bad;
        core.add_samples(0, sys);
        core.add_samples(1, mic);
        // The block time is computed, not waited for, so 20 blocks cover 400 ms of mixer time at
        // once.
        ASSERT_TRUE(core.build_block(true, true, now + i * 20ms).has_value());
        for (float x : core.mix_buffer()) ASSERT_TRUE(std::isfinite(x));
        EXPECT_TRUE(std::isfinite(core.agc()));
        EXPECT_TRUE(std::isfinite(core.gate_gain()));
    }
    // Surviving the bad input is not enough: the canceller must still exist and its latch must not
    // have been set by these blocks.
    EXPECT_TRUE(core.has_canceller());
    EXPECT_FALSE(core.echo_latched());
}

TEST(MixerCore, CancellerOnlyWithBothKindsAndTheSwitch) {
    struct Case {
        std::vector<std::string> ids;
        bool aec;
        bool expected;
    };
    const Case cases[] = {
        {{"loopback:a", "mic:b"}, true, true},
        {{"loopback:a", "mic:b"}, false, false},
        {{"loopback:a"}, true, false},
        {{"mic:b", "mic:c"}, true, false},
    };
    for (const auto& c : cases) {
        // A new core for each case keeps a canceller made in one case from showing up in the next.
        pa::MixerCore core(c.ids, pa::MixClock::now());
        core.mix(false, c.aec);
        // The message prints both numbers without a gap, so "21" means two ids with the switch on.
        EXPECT_EQ(core.has_canceller(), c.expected) << c.ids.size() << c.aec;
    }
    pa::MixerCore core({"loopback:a", "mic:b"}, pa::MixClock::now());
    core.mix(false, true);
    EXPECT_TRUE(core.has_canceller());
    core.mix(false, false);  // switched off: released, a later block makes a fresh one
    EXPECT_FALSE(core.has_canceller());
    core.mix(false, true);
    EXPECT_TRUE(core.has_canceller());
}

TEST(MixerCore, NoiseGateLowersHissAndPassesSpeech) {
    // Feeds 40 blocks of either hiss or a 300 Hz tone and returns the output energy of the last 10
    // with the final gate gain. The first 30 blocks give the gate time to settle and are not
    // counted.
    auto run = [](bool denoise, float amplitude, bool tone) {
        pa::MixerCore core({"mic:b"}, pa::MixClock::now());
        Noise noise;
        uint64_t frame = 0;
        double tail = 0;
        for (int i = 0; i < 40; ++i) {
            auto block = tone ? tone_block(300, amplitude, frame) : std::vector<float>(pa::kBlockValues);
            if (!tone) {
                for (float& x : block) x = noise.next(amplitude);
            }
            core.add_samples(0, block);
            core.mix(denoise, false);
            if (i >= 30) tail += energy(core.mix_buffer());
        }
        return std::pair{tail, core.gate_gain()};
    };
    auto [hiss_off, g_off] = run(false, 0.003f, false);
    auto [hiss_on, g_on] = run(true, 0.003f, false);
    EXPECT_FLOAT_EQ(g_off, 1.0f);
    EXPECT_NEAR(g_on, 0.05f, 0.01f);
    // A gain of 0.05 scales energy by 0.05 squared, 0.0025, which leaves room below the limit of
    // 0.01.
    EXPECT_LT(hiss_on, hiss_off * 0.01);

    auto [speech_on, g_speech] = run(true, 0.3f, true);
    auto [speech_off, g_speech_off] = run(false, 0.3f, true);
    EXPECT_FLOAT_EQ(g_speech, 1.0f);
    EXPECT_NEAR(speech_on / speech_off, 1.0, 0.05);

    auto [mid, g_mid] = run(true, 0.008f, false);  // between the thresholds: towards 0.5
    EXPECT_NEAR(g_mid, 0.5f, 0.02f);
    (void)mid;
    (void)g_speech_off;
}

TEST(MixerCore, EchoCancellerLowersDelayedFarEnd) {
    // The microphone hears the system sound 20 ms late at half strength, nothing else.
    constexpr std::size_t kDelayValues = 960 * 2;
    auto run = [&](bool aec) {
        pa::MixerCore core({"loopback:sys", "mic:mic"}, pa::MixClock::now());
        Noise noise;
        // The delay line starts with 1920 zeros, 960 stereo frames, so the microphone hears
        // nothing in the first 20 ms.
        std::vector<float> history(kDelayValues, 0.0f);
        double tail = 0, tail_in = 0;
        const int blocks = 400;
        for (int i = 0; i < blocks; ++i) {
            std::vector<float> far(pa::kBlockValues), near(pa::kBlockValues);
            for (std::size_t k = 0; k < pa::kBlockValues; k += 2) {
                float v = noise.next(0.3f);
                far[k] = far[k + 1] = v;
                history.push_back(v);
                history.push_back(v);
            }
            // This reads the oldest values, before the erase below drops them. The block just
            // appended stays behind, and the line returns to its 1920 values, which keeps the
            // delay constant.
            for (std::size_t k = 0; k < pa::kBlockValues; ++k) near[k] = 0.5f * history[k];
            history.erase(history.begin(), history.begin() + pa::kBlockValues);
            double in = energy(near);
            core.add_samples(0, far);
            core.add_samples(1, near);
            core.mix(false, aec);
            // Only the last 100 of 400 blocks count, so the canceller has had 300 blocks to adapt.
            if (i >= blocks - 100) {
                tail += energy(core.microphone_block());
                tail_in += in;
            }
        }
        EXPECT_FALSE(core.echo_latched());
        return tail / tail_in;
    };
    double off = run(false);
    double on = run(true);
    // With the canceller off the microphone block must carry the input energy unchanged. This also
    // proves the measurement itself before the next check relies on it.
    EXPECT_NEAR(off, 1.0, 1e-6);
    // A quarter of the energy is half the amplitude, about 6 dB less echo.
    EXPECT_LT(on, off * 0.25) << "echo left with the canceller: " << on;
}

TEST(MixerCore, LevelReportsAboutEvery100Ms) {
    // Starting at the clock's zero makes the report times exact: block k is built at k * 20 ms.
    pa::MixerCore core({"loopback:a", "mic:b"}, pa::MixClock::time_point{});
    ASSERT_TRUE(core.init_encoder());
    // The peak is set once, yet all six reports below expect 0.25, so sending a report must not
    // clear it.
    core.set_peak(0, 0.25f);
    uint64_t frame = 0;
    int reports = 0;
    for (int k = 1; k <= 30; ++k) {
        auto block = tone_block(1000, 0.25f, frame);
        core.add_samples(0, block);
        auto packet = core.build_block(false, false, pa::MixClock::time_point{} + k * 20ms);
        ASSERT_TRUE(packet.has_value());
        EXPECT_FALSE(packet->data.empty());
        EXPECT_LE(packet->data.size(), 4000u);
        // Five blocks of 20 ms make 100 ms, so reports fall on k = 5, 10 and so on up to 30.
        if (k % 5 == 0) {
            ++reports;
            EXPECT_GT(packet->level, 0.0f) << k;
            ASSERT_EQ(packet->device_levels.size(), 2u);
            EXPECT_EQ(packet->device_levels[0], (std::pair<std::string, float>{"loopback:a", 0.25f}));
            EXPECT_EQ(packet->device_levels[1], (std::pair<std::string, float>{"mic:b", 0.0f}));
        } else {
            EXPECT_EQ(packet->level, 0.0f) << k;
            EXPECT_TRUE(packet->device_levels.empty());
        }
    }
    EXPECT_EQ(reports, 6);
    // Silence: the report is due but carries nothing.
    for (int k = 31; k <= 40; ++k) {
        // No samples are added here, and the peak of device 0 is never reset. Even so, the blocks
        // at k = 35 and 40 must leave the list empty.
        auto packet = core.build_block(false, false, pa::MixClock::time_point{} + k * 20ms);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->level, 0.0f);
        EXPECT_TRUE(packet->device_levels.empty());
    }
}

TEST(MixerCore, OpusPacketsDecodeBackToTheTone) {
    pa::MixerCore core({"loopback:a"}, pa::MixClock::now());
    ASSERT_TRUE(core.init_encoder());
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    uint64_t frame = 0;
    std::vector<float> decoded;
    std::vector<int16_t> pcm(pa::kBlockValues);
    auto now = pa::MixClock::now();
    for (int k = 0; k < 100; ++k) {
        auto block = tone_block(1000, 0.25f, frame);
        core.add_samples(0, block);
        auto packet = core.build_block(false, false, now + k * 20ms);
        ASSERT_TRUE(packet.has_value());
        // The decoder keeps state between packets, so the early ones are decoded too although
        // their sound is thrown away. 960 is the room per channel, not the total number of values.
        int n = opus_decode(dec, packet->data.data(), static_cast<opus_int32>(packet->data.size()), pcm.data(), 960, 0);
        ASSERT_EQ(n, 960);
        // Skipping the first second leaves out the gain's settling. The other 50 blocks give 48000
        // values of the left channel.
        if (k >= 50) {
            for (int i = 0; i < n; ++i) decoded.push_back(pcm[static_cast<std::size_t>(2 * i)] / 32768.0f);
        }
    }
    opus_decoder_destroy(dec);
    int crossings = 0;
    // A sine changes sign twice per period, so 1000 Hz gives about 2000 crossings in this one
    // second.
    for (std::size_t i = 1; i < decoded.size(); ++i) crossings += (decoded[i - 1] < 0) != (decoded[i] < 0);
    double seconds = static_cast<double>(decoded.size()) / 48000.0;
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 10.0);
    // 0.25 with the automatic gain settled at 2 and the 0.9 headroom: 0.45.
    EXPECT_NEAR(core.agc(), 2.0f, 0.01f);
    EXPECT_NEAR(pa::peak_abs(decoded), 0.45f, 0.05f);
}
