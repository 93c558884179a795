#pragma once
// The mixer's and the device threads' arithmetic as plain functions over values, so that
// each rule can be checked on its own with tables.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlowind::audio {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr std::size_t kBlockFrames = 960;                   // 20 ms
inline constexpr std::size_t kBlockValues = kBlockFrames * 2;      // interleaved stereo
inline constexpr std::size_t kHalfValues = kBlockValues / 2;       // 10 ms, what the canceller takes
inline constexpr std::size_t kQueueCapValues = 96000;              // one second of stereo
inline constexpr std::size_t kFrameBytes = 8;                      // two 32-bit floats

// --- Device ids ---------------------------------------------------------------------

enum class DeviceDirection { Loopback, Capture };

struct ParsedDeviceId {
    DeviceDirection direction = DeviceDirection::Loopback;
    std::string endpoint;  // may be empty: it then matches nothing
};

std::optional<ParsedDeviceId> parse_device_id(std::string_view id);
bool is_system_id(std::string_view id);
bool is_microphone_id(std::string_view id);
std::string system_device_label(std::string_view friendly_name);

// --- Samples entering the pipeline ---------------------------------------------------

// NaN and infinities become silence: they would poison the canceller, the gate's filter
// state and the 16-bit conversion for good.
inline float finite_or_zero(float x) { return (x - x == 0.0f) ? x : 0.0f; }
void zero_non_finite(std::span<float> samples);

// Takes every whole 8-byte frame (little-endian float left, then right) from the front of
// `bytes` into `block` (cleared first); a partial frame stays. Counts frames and raises
// `peak` to the largest absolute value seen.
void take_frames(std::vector<uint8_t>& bytes, std::vector<float>& block, uint64_t& frames, float& peak);

// Largest absolute value; NaN is passed over.
float peak_abs(std::span<const float> samples);

// The gain of one device: a missing entry is 1; kept within 0..2.
float device_gain(std::optional<float> entry);
// Scales the samples unless the gain is within 0.001 of 1; returns whether it did.
bool apply_gain(std::span<float> samples, float gain);

// --- Mixing ---------------------------------------------------------------------------

// Adds the first min(queue, block) values of `queue` into `block` and removes them.
std::size_t drain_into(std::deque<float>& queue, std::span<float> block);
// Appends and keeps only the newest kQueueCapValues values.
void append_capped(std::deque<float>& queue, std::span<const float> samples);

// --- Noise gate -------------------------------------------------------------------------

// Per-channel DC blocker y = x - x_prev + 0.995 * y_prev; state carries across blocks.
struct DcBlocker {
    float x_prev[2] = {0, 0};
    float y_prev[2] = {0, 0};
    void process(std::span<float> interleaved);
};

float gate_target(float peak);
float gate_step(float gain, float target);

// --- Automatic gain and output ---------------------------------------------------------

// One block's new gain from its peak. Quiet-to-moderate blocks move the gain towards
// 0.5 / peak (1..8); near-silence and loud blocks (peak 0.6 and above) leave it as it is,
// so loud sound after a quiet passage is held at full scale by the output limit.
float agc_update(float agc, float peak);

inline constexpr float kOutputHeadroom = 0.9f;

// s = x * agc * 0.9 within -1..1, as 16-bit rounded toward zero.
int16_t to_int16(float scaled);
// Converts the mix and returns the block's level: min(1, rms of the scaled values).
float convert_block(std::span<const float> mix, float agc, std::span<int16_t> out);

}  // namespace parlowind::audio
