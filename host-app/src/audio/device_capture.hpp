#pragma once
// One thread per selected audio device: opens it, scales its sound by the device's gain
// and hands blocks and running peaks to the mixer; reopens it 3 s after any failure.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "audio/audio_types.hpp"
#include "common/channel.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::audio {

struct DeviceThreadArgs {
    std::string id;
    std::size_t index = 0;
    Sender<SampleChunk> samples;
    Sender<DevicePeak> peaks;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<AudioMixShared> shared;
};

// Entry of a "parlowind-audio-{index}" thread.
void device_thread_main(DeviceThreadArgs args);

// Runs until the stop flag is set or the mixer's samples channel is gone.
void run_device_capture(const std::string& id, std::size_t index, Sender<SampleChunk> samples,
                        Sender<DevicePeak> peaks, const std::shared_ptr<std::atomic<bool>>& stop,
                        const std::shared_ptr<AudioMixShared>& shared);

}  // namespace parlowind::audio
