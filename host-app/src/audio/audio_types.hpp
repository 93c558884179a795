#pragma once
// Records of the audio side of the media pipeline: the device list, what the device
// threads hand the mixer, and what the mixer hands the session.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parlowind::audio {

enum class AudioDeviceKind : uint8_t {
    System = 0,      // an output, captured in loopback; id "loopback:..."
    Microphone = 1,  // a capture endpoint; id "mic:..."
};

struct AudioDevice {
    std::string id;
    std::string label;
    AudioDeviceKind kind = AudioDeviceKind::System;
    bool operator==(const AudioDevice&) const = default;
};

// One block of captured sound: interleaved stereo at 48 kHz, the device gain applied; never empty.
struct SampleChunk {
    std::size_t device_index = 0;
    std::vector<float> samples;
};

// Largest absolute sample (before the gain) since the device's previous report.
struct DevicePeak {
    std::size_t device_index = 0;
    float peak = 0;
};

// One 20 ms Opus packet; level and device levels only when a level report is due.
struct EncodedAudioPacket {
    std::vector<uint8_t> data;
    float level = 0;
    std::vector<std::pair<std::string, float>> device_levels;
};

// The mixer's stop flag, shared by the mixer thread and all of its device threads.
struct MixerHandle {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    void request_stop() const { stop->store(true, std::memory_order_relaxed); }
};

}  // namespace parlowind::audio
