/*
 * Arithmetic for sound on its way from raw capture bytes to 16-bit output. A captured block passes
 * through take_frames, device_gain and apply_gain; the other functions cover queueing, gating,
 * automatic gain and the final conversion. Nothing is remembered here between calls: queues, gains
 * and filter state belong to the caller and are passed in or held in a DcBlocker.
 */
#include "audio/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace parlowind::audio {

namespace {
constexpr std::string_view kLoopbackPrefix = "loopback:";
constexpr std::string_view kMicPrefix = "mic:";
}  // namespace

// Only the prefix is checked: "mic:" alone parses with an empty endpoint, while an id with neither
// prefix gives none.
std::optional<ParsedDeviceId> parse_device_id(std::string_view id) {
    if (id.starts_with(kLoopbackPrefix)) {
        return ParsedDeviceId{DeviceDirection::Loopback, std::string(id.substr(kLoopbackPrefix.size()))};
    }
    if (id.starts_with(kMicPrefix)) {
        return ParsedDeviceId{DeviceDirection::Capture, std::string(id.substr(kMicPrefix.size()))};
    }
    return std::nullopt;
}

bool is_system_id(std::string_view id) { return id.starts_with(kLoopbackPrefix); }
bool is_microphone_id(std::string_view id) { return id.starts_with(kMicPrefix); }

std::string system_device_label(std::string_view friendly_name) {
    return fmt::format("{} · системный", friendly_name);
}

void zero_non_finite(std::span<float> samples) {
    for (float& x : samples) x = finite_or_zero(x);
}

// With 20 bytes, two frames give four values and the last 4 bytes stay for the next call. frames
// and peak are added to, not reset; that is up to the caller.
void take_frames(std::vector<uint8_t>& bytes, std::vector<float>& block, uint64_t& frames, float& peak) {
    block.clear();
    std::size_t whole = bytes.size() / kFrameBytes;
    for (std::size_t i = 0; i < whole; ++i) {
        float lr[2];
        std::memcpy(lr, bytes.data() + i * kFrameBytes, kFrameBytes);  // the host is little-endian
        for (float x : lr) {
            x = finite_or_zero(x);
            block.push_back(x);
            peak = std::max(peak, std::fabs(x));
        }
        ++frames;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole * kFrameBytes));
}

float peak_abs(std::span<const float> samples) {
    float p = 0;
    for (float x : samples) {
        float a = std::fabs(x);
        if (a > p) p = a;  // false for NaN
    }
    return p;
}

float device_gain(std::optional<float> entry) {
    if (!entry) return 1.0f;
    return std::clamp(*entry, 0.0f, 2.0f);
}

bool apply_gain(std::span<float> samples, float gain) {
    // The negated comparison also catches a NaN gain, which leaves the samples untouched.
    if (!(std::fabs(gain - 1.0f) > 0.001f)) return false;
    for (float& x : samples) x *= gain;
    return true;
}

// Adds rather than overwrites, so several queues can be drained into one block. A queue of 500
// values changes only the first 500 of the block.
std::size_t drain_into(std::deque<float>& queue, std::span<float> block) {
    std::size_t n = std::min(queue.size(), block.size());
    for (std::size_t i = 0; i < n; ++i) block[i] += queue[i];
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void append_capped(std::deque<float>& queue, std::span<const float> samples) {
    queue.insert(queue.end(), samples.begin(), samples.end());
    // Drops the oldest values. The cap is even, so as long as whole frames are appended, the queue
    // still starts with a left sample.
    if (queue.size() > kQueueCapValues) {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kQueueCapValues));
    }
}

// A constant input of 1 comes out as 1, 0.995, 0.990 and so on, fading to nothing. An unpaired
// last value is left as it is.
void DcBlocker::process(std::span<float> interleaved) {
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        for (int c = 0; c < 2; ++c) {
            float x = interleaved[i + static_cast<std::size_t>(c)];
            float y = x - x_prev[c] + 0.995f * y_prev[c];
            x_prev[c] = x;
            y_prev[c] = y;
            interleaved[i + static_cast<std::size_t>(c)] = y;
        }
    }
}

float gate_target(float peak) {
    if (peak >= 0.012f) return 1.0f;
    if (peak >= 0.004f) return 0.5f;
    return 0.05f;
}

// Moves a quarter of the remaining way: from 0.05 towards 1 the first step gives 0.2875, which
// avoids a jump in loudness.
float gate_step(float gain, float target) { return gain + (target - gain) * 0.25f; }

float agc_update(float agc, float peak) {
    if (peak > 0.0005f && peak < 0.6f) {
        // A peak of 0.25 asks for 2, so a gain of 1 moves to 0.85 + 0.3 = 1.15. Peaks below 0.0625
        // all ask for the limit of 8.
        float m = std::clamp(0.5f / peak, 1.0f, 8.0f);
        agc = agc * 0.85f + m * 0.15f;
    }
    return agc;
}

int16_t to_int16(float scaled) {
    // Tested first, since clamp lets NaN through and converting it to an integer is undefined.
    if (std::isnan(scaled)) return 0;
    float s = std::clamp(scaled, -1.0f, 1.0f);
    float v = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<int16_t>(std::trunc(v));
}

float convert_block(std::span<const float> mix, float agc, std::span<int16_t> out) {
    double sum = 0;
    std::size_t n = std::min(mix.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The level is taken after the limit: a mix value of 0.5 with gain 2 counts as 0.9 and is
        // written as 29490.
        float s = mix[i] * agc * kOutputHeadroom;
        s = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
        out[i] = to_int16(s);
        sum += static_cast<double>(s) * static_cast<double>(s);
    }
    if (n == 0) return 0;
    return static_cast<float>(std::min(1.0, std::sqrt(sum / static_cast<double>(n))));
}

}  // namespace parlowind::audio
