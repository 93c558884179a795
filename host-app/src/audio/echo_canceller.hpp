#pragma once
// The acoustic echo canceller: 48 kHz stereo in 10 ms sub-blocks (480 frames, 960
// interleaved values); the far end (system sound) is rendered before the near end
// (microphone) of the same 10 ms is processed.

#include <memory>
#include <span>

#include "common/result.hpp"

namespace webrtc {
class AudioProcessing;
}

namespace parlowind::audio {

class EchoCanceller {
public:
    static Result<std::unique_ptr<EchoCanceller>> create();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // 960 interleaved values each.
    Result<void> render(std::span<const float> far_end);
    // Whether `out` holds output.
    Result<bool> process(std::span<const float> near_end, std::span<float> out);

private:
    EchoCanceller() = default;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    float left_[480] = {};
    float right_[480] = {};
};

}  // namespace parlowind::audio
