/*
 * Tests the arithmetic of the audio path on small hand-made blocks, without any sound device.
 * Samples are interleaved stereo floats: raw bytes become whole frames, gain is applied, queues
 * are added into a block, and a block is turned into 16-bit output with a level. The gate, the DC
 * blocker and the automatic gain carry a value from one block to the next, so their tests call
 * them repeatedly and the order of calls matters.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dsp.hpp"
#include "audio/mixer.hpp"

namespace pa = parlowind::audio;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(AudioDeviceId, ParsesPrefixes) {
    struct Case {
        std::string id;
        std::optional<pa::DeviceDirection> direction;
        std::string endpoint;
    };
    // The prefix is matched with its colon and in lower case, so "loopback" and "Mic:x" are
    // refused. An empty endpoint after a valid prefix is accepted.
    const Case cases[] = {
        {"loopback:alsa_output.pci", pa::DeviceDirection::Loopback, "alsa_output.pci"},
        {"mic:alsa_input.usb", pa::DeviceDirection::Capture, "alsa_input.usb"},
        {"loopback:", pa::DeviceDirection::Loopback, ""},
        {"mic:", pa::DeviceDirection::Capture, ""},
        {"speaker:x", std::nullopt, ""},
        {"Mic:x", std::nullopt, ""},
        {"loopback", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto parsed = pa::parse_device_id(c.id);
        ASSERT_EQ(parsed.has_value(), c.direction.has_value()) << c.id;
        if (parsed) {
            EXPECT_EQ(parsed->direction, *c.direction) << c.id;
            EXPECT_EQ(parsed->endpoint, c.endpoint) << c.id;
        }
    }
    EXPECT_TRUE(pa::is_system_id("loopback:a"));
    EXPECT_FALSE(pa::is_system_id("mic:a"));
    EXPECT_TRUE(pa::is_microphone_id("mic:"));
    EXPECT_EQ(pa::system_device_label("Speakers"), "Speakers \xC2\xB7 системный");
}

TEST(AudioGain, ClampsAndSkipsNearUnity) {
    struct Case {
        std::optional<float> entry;
        float expected_factor;
        bool bit_exact;
    };
    // Gains are limited to 0..2, and a device without an entry gets 1. 1.0005 is near enough to 1
    // for the samples to be left alone, while 1.002 is applied. expected_factor is read only for
    // rows that are not bit_exact.
    const Case cases[] = {
        {std::nullopt, 1.0f, true}, {1.0f, 1.0f, true},    {1.0005f, 1.0f, true}, {1.002f, 1.002f, false},
        {3.0f, 2.0f, false},        {-1.0f, 0.0f, false},  {0.5f, 0.5f, false},
    };
    const std::vector<float> input = {0.1f, -0.3f, 0.7f, 0.123456f};
    for (const auto& c : cases) {
        auto samples = input;
        float g = pa::device_gain(c.entry);
        bool scaled = pa::apply_gain(samples, g);
        EXPECT_EQ(scaled, !c.bit_exact);
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (c.bit_exact) {
                // Comparing bytes shows that the samples were not touched at all; a float
                // comparison with tolerance would accept a multiplication by almost 1.
                EXPECT_EQ(std::memcmp(&samples[i], &input[i], sizeof(float)), 0);
            } else {
                EXPECT_FLOAT_EQ(samples[i], input[i] * c.expected_factor);
            }
        }
    }
}

TEST(AudioFrames, TakesWholeFramesAndSilencesNonFinite) {
    const float values[] = {0.5f, -0.25f, kNaN, 0.75f, kInf, -kInf};
    // Six floats of four bytes plus four more make 28 bytes. A stereo frame takes eight, so 24 are
    // used up.
    std::vector<uint8_t> bytes(sizeof(values) + 4, 0xAB);  // three frames and half of a fourth
    std::memcpy(bytes.data(), values, sizeof(values));
    std::vector<float> block;
    uint64_t frames = 0;
    float peak = 0;
    pa::take_frames(bytes, block, frames, peak);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(block, (std::vector<float>{0.5f, -0.25f, 0.0f, 0.75f, 0.0f, 0.0f}));
    // The peak ignores the infinities, which would otherwise hide the real maximum of 0.75.
    EXPECT_FLOAT_EQ(peak, 0.75f);
    EXPECT_EQ(bytes.size(), 4u);  // the partial frame waits for the next packet
}

TEST(AudioPeak, PassesOverNaN) {
    const std::vector<float> v = {0.1f, kNaN, -0.4f, 0.2f};
    EXPECT_FLOAT_EQ(pa::peak_abs(v), 0.4f);
    EXPECT_FLOAT_EQ(pa::peak_abs(std::vector<float>{}), 0.0f);
}

TEST(AudioQueues, DrainAddsWhatIsThereAndCapKeepsNewest) {
    std::deque<float> q = {1, 2, 3};
    std::vector<float> block(5, 0.5f);
    // Draining adds to the block instead of overwriting it, so several queues can be summed into
    // one block. The two values beyond the queue's three keep their 0.5.
    EXPECT_EQ(pa::drain_into(q, block), 3u);
    EXPECT_EQ(block, (std::vector<float>{1.5f, 2.5f, 3.5f, 0.5f, 0.5f}));
    EXPECT_TRUE(q.empty());

    std::deque<float> big(10, 1.0f);
    std::vector<float> small(4, 0.0f);
    EXPECT_EQ(pa::drain_into(big, small), 4u);
    EXPECT_EQ(big.size(), 6u);

    std::deque<float> capped;
    std::vector<float> lots(pa::kQueueCapValues + 10);
    // Each value equals its index, so a front of 10 proves that the ten oldest were dropped.
    for (std::size_t i = 0; i < lots.size(); ++i) lots[i] = static_cast<float>(i);
    pa::append_capped(capped, lots);
    EXPECT_EQ(capped.size(), pa::kQueueCapValues);
    EXPECT_FLOAT_EQ(capped.front(), 10.0f);
}

TEST(AudioGate, TargetsAndSteps) {
    struct Case {
        float peak;
        float target;
    };
    // 0.008 and 0.004 share the middle target, and 0.0039 just misses it. The lowest target is
    // 0.05 and not 0, so the gate never asks for full silence in these cases.
    for (auto c : {Case{0.5f, 1.0f}, Case{0.012f, 1.0f}, Case{0.008f, 0.5f}, Case{0.004f, 0.5f}, Case{0.0039f, 0.05f},
                   Case{0.0f, 0.05f}}) {
        EXPECT_FLOAT_EQ(pa::gate_target(c.peak), c.target) << c.peak;
    }
    float g = 1.0f;
    // Each step covers a quarter of the remaining distance: 1 - 0.5 / 4 = 0.875, then 0.875 -
    // 0.375 / 4 = 0.78125.
    for (float expected : {0.875f, 0.78125f, 0.7109375f}) {
        g = pa::gate_step(g, 0.5f);
        EXPECT_FLOAT_EQ(g, expected);
    }
}

TEST(AudioGate, DcBlockerRemovesOffsetPerChannel) {
    pa::DcBlocker dc;
    std::vector<float> block(pa::kBlockValues);
    for (std::size_t i = 0; i < block.size(); i += 2) {
        block[i] = 0.3f;    // left: constant offset
        block[i + 1] = 0.0f;  // right: silence
    }
    auto first = block;
    dc.process(first);
    EXPECT_FLOAT_EQ(first[0], 0.3f);   // y = x - 0 + 0
    // The input did not change, so only the decayed last output is left: 0.3 - 0.3 + 0.995 * 0.3.
    EXPECT_FLOAT_EQ(first[2], 0.3f * 0.995f);
    EXPECT_FLOAT_EQ(first[1], 0.0f);
    for (int i = 0; i < 5; ++i) {
        auto b = block;
        dc.process(b);  // state carries over blocks
        first = b;
    }
    // The second value from the end is the last left sample. The offset shrinks by 0.995 per frame
    // and is under one percent after 919 frames.
    EXPECT_LT(std::fabs(first[first.size() - 2]), 0.3f * 0.01f);
}

TEST(AudioAgc, RuleTable) {
    struct Case {
        float agc;
        float peak;
        float expected;
    };
    // Where the gain moves, it takes 85 percent of the old value and 15 percent of the target 0.5
    // / peak, which is at most 8. For a gain of 1 and a peak of 0.25 this is 0.85 + 0.3 = 1.15.
    const Case cases[] = {
        {1.0f, 0.0005f, 1.0f},                   // too quiet: unchanged
        {1.0f, 0.0f, 1.0f},                      // silence: unchanged
        {1.0f, 0.05f, 1.0f * 0.85f + 8 * 0.15f},  // 0.5/0.05 = 10, limited to 8
        {1.0f, 0.25f, 1.0f * 0.85f + 2 * 0.15f},
        {1.0f, 0.8f, 1.0f},                      // loud but unclipped at 1: unchanged
        {1.0f, 1.0f, 1.0f},                      // full scale comes out at 0.9
        {3.0f, 0.7f, 3.0f},                      // a loud block never lowers the gain
        {8.0f, 0.5f, 8.0f * 0.85f + 1 * 0.15f},  // 0.5/0.5 = 1: a slow fall, one block at a time
        {1.0f, 2.0f, 1.0f},                      // sums past full scale: the output limit takes them
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(pa::agc_update(c.agc, c.peak), c.expected, 1e-5) << c.agc << " " << c.peak;
    }
    float agc = 1.0f;
    // The distance to the target shrinks by 0.85 per block, so after 200 blocks almost nothing of
    // it is left.
    for (int i = 0; i < 200; ++i) agc = pa::agc_update(agc, 0.05f);
    EXPECT_NEAR(agc, 8.0f, 1e-3);
    agc = 1.0f;
    for (int i = 0; i < 200; ++i) agc = pa::agc_update(agc, 0.25f);
    EXPECT_NEAR(agc, 2.0f, 1e-3);
}

TEST(AudioAgc, LoudAfterQuietKeepsTheGainAndIsLimitedToFullScale) {
    std::vector<float> mix(pa::kBlockValues);
    std::vector<int16_t> pcm(pa::kBlockValues);
    auto fill = [&](float amplitude) {
        // i / 2 is an integer division, so the left and right samples of a frame are equal.
        for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = amplitude * std::sin(0.05f * static_cast<float>(i / 2));
    };
    float agc = 1.0f;
    fill(0.05f);
    for (int i = 0; i < 100; ++i) agc = pa::agc_update(agc, pa::peak_abs(mix));
    ASSERT_GT(agc, 7.0f);
    const float quiet_gain = agc;
    for (float amplitude : {0.9f, 0.7f}) {
        fill(amplitude);
        agc = pa::agc_update(agc, pa::peak_abs(mix));
        // Exact equality is meant: a loud block has to return the old gain itself, not a blend
        // close to it.
        EXPECT_EQ(agc, quiet_gain) << amplitude;
        const float level = pa::convert_block(mix, agc, pcm);
        // With a gain near 8 even the 0.7 block reaches about 0.7 * 8 * 0.9 = 5, far over full
        // scale, so its crests are cut at 32767.
        EXPECT_EQ(*std::max_element(pcm.begin(), pcm.end()), 32767) << amplitude;
        EXPECT_EQ(*std::min_element(pcm.begin(), pcm.end()), -32767) << amplitude;
        EXPECT_GT(level, 0.9f) << amplitude;
        EXPECT_LE(level, 1.0f) << amplitude;
    }
    // A block under 0.6 starts the fall towards 0.5 / peak.
    fill(0.5f);
    agc = pa::agc_update(agc, pa::peak_abs(mix));
    EXPECT_NEAR(agc, quiet_gain * 0.85f + 0.15f, 1e-4);
}

TEST(AudioConvert, SixteenBitAndLevel) {
    struct Case {
        float x;
        float agc;
        int16_t expected;
    };
    // The output is x * gain * 0.9, limited to -1..1 and scaled by 32767: 0.9 * 32767 = 29490.3
    // gives 29490. The range is symmetric, so -32768 does not appear, and NaN becomes silence.
    const Case cases[] = {
        {1.0f, 1.0f, 29490},  {-1.0f, 1.0f, -29490}, {0.0f, 1.0f, 0},       {2.0f, 1.0f, 32767},
        {-5.0f, 1.0f, -32767}, {0.5f, 2.0f, 29490},   {kNaN, 1.0f, 0},      {1e-6f, 1.0f, 0},
    };
    for (const auto& c : cases) {
        std::vector<float> mix = {c.x};
        std::vector<int16_t> out(1);
        pa::convert_block(mix, c.agc, out);
        EXPECT_EQ(out[0], c.expected) << c.x;
    }
    EXPECT_EQ(pa::to_int16(kNaN), 0);
    std::vector<float> half(pa::kBlockValues, 0.5f);
    std::vector<int16_t> out(pa::kBlockValues);
    EXPECT_NEAR(pa::convert_block(half, 1.0f, out), 0.45f, 1e-6);
    std::vector<float> loud(pa::kBlockValues, 3.0f);
    // The level is taken after limiting; 3.0 * 0.9 = 2.7 would otherwise exceed 1.
    EXPECT_FLOAT_EQ(pa::convert_block(loud, 1.0f, out), 1.0f);
}

TEST(AudioLevels, CollectsPerIdWithZeroForMissing) {
    std::vector<std::string> ids = {"loopback:a", "mic:b", "mic:c"};
    // Keys are positions in ids, not the ids themselves. Position 1 has no peak, yet "mic:b" still
    // gets an entry with 0, and the order of ids is kept.
    std::map<std::size_t, float> peaks = {{0, 0.5f}, {2, 0.25f}};
    auto levels = pa::collect_device_levels(ids, peaks);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], (std::pair<std::string, float>{"loopback:a", 0.5f}));
    EXPECT_EQ(levels[1], (std::pair<std::string, float>{"mic:b", 0.0f}));
    EXPECT_EQ(levels[2], (std::pair<std::string, float>{"mic:c", 0.25f}));
}
