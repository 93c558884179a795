#pragma once
// The audio mixer: one thread that starts a capture thread per selected device and every
// 20 ms sums system sound and microphones, cleans the microphones (noise gate, echo
// cancellation against the system sound), mixes, levels, converts to 16-bit and encodes
// one Opus packet for the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_types.hpp"
#include "audio/dsp.hpp"
#include "audio/echo_canceller.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "rtc/session_types.hpp"

struct OpusEncoder;

namespace parlowind::audio {

using MixClock = std::chrono::steady_clock;
using MixInstant = MixClock::time_point;

// Starts the "parlowind-audio-mixer" thread and returns its stop flag. A failure to
// start the thread is not reported: no audio flows then.
MixerHandle start_audio_mixer(std::vector<std::string> ids, std::shared_ptr<AudioMixShared> shared,
                              SharedFlag denoise, SharedFlag aec, Sender<EncodedAudioPacket> packets);

// The mixer thread's entry: names the thread and runs the mixer.
void mixer_thread_main(std::vector<std::string> ids, std::shared_ptr<AudioMixShared> shared, SharedFlag denoise,
                       SharedFlag aec, Sender<EncodedAudioPacket> packets, std::shared_ptr<std::atomic<bool>> stop);

// The mixer thread's body; returns once `stop` is set (after joining the device threads),
// or at once when the Opus encoder cannot be made.
void run_mixer(std::vector<std::string> ids, std::shared_ptr<AudioMixShared> shared, SharedFlag denoise,
               SharedFlag aec, Sender<EncodedAudioPacket> packets, std::shared_ptr<std::atomic<bool>> stop);

// (id, latest peak of that position or 0) for every id, in order.
std::vector<std::pair<std::string, float>> collect_device_levels(const std::vector<std::string>& ids,
                                                                 const std::map<std::size_t, float>& peaks);

// One mixer's state and its block, apart from threads and clocks.
class MixerCore {
public:
    MixerCore(std::vector<std::string> ids, MixInstant start);
    ~MixerCore();
    MixerCore(const MixerCore&) = delete;
    MixerCore& operator=(const MixerCore&) = delete;

    // Creates the Opus encoder (48 kHz, stereo, general audio, 128 kbit/s, VBR).
    Result<void> init_encoder();

    void add_samples(std::size_t index, std::span<float> samples);
    void set_peak(std::size_t index, float peak) { peaks_[index] = peak; }

    // Sums, noise gate, echo cancellation and the mix: the block before the automatic gain.
    void mix(bool denoise, bool aec);
    // Automatic gain, 16-bit conversion, Opus and the level report. None when encoding failed.
    std::optional<EncodedAudioPacket> finish(MixInstant now);
    std::optional<EncodedAudioPacket> build_block(bool denoise, bool aec, MixInstant now) {
        mix(denoise, aec);
        return finish(now);
    }

    std::span<const float> mix_buffer() const { return mix_; }
    std::span<const float> microphone_block() const { return mic_; }
    std::span<const int16_t> pcm() const { return pcm_; }
    float gate_gain() const { return gate_gain_; }
    float agc() const { return agc_; }
    bool has_canceller() const { return canceller_ != nullptr; }
    bool echo_latched() const { return echo_failed_; }
    std::size_t queued(std::size_t index) const;

private:
    void cancel_echo(bool aec);

    std::vector<std::string> ids_;
    std::set<std::size_t> system_indices_;
    bool has_system_ = false;
    bool has_microphone_ = false;
    std::map<std::size_t, std::deque<float>> queues_;
    std::map<std::size_t, float> peaks_;

    OpusEncoder* encoder_ = nullptr;
    std::vector<int16_t> pcm_ = std::vector<int16_t>(kBlockValues);
    std::vector<uint8_t> out_ = std::vector<uint8_t>(4000);
    std::vector<float> mix_ = std::vector<float>(kBlockValues);
    std::vector<float> system_ = std::vector<float>(kBlockValues);
    std::vector<float> mic_ = std::vector<float>(kBlockValues);
    std::vector<float> aec_copy_ = std::vector<float>(kBlockValues);
    std::vector<float> aec_out_ = std::vector<float>(kHalfValues);

    DcBlocker dc_;
    float gate_gain_ = 1.0f;
    std::unique_ptr<EchoCanceller> canceller_;
    bool echo_failed_ = false;
    float agc_ = 1.0f;

    MixInstant last_report_;
    uint32_t report_blocks_ = 0;
    float report_sum_ = 0;
};

}  // namespace parlowind::audio
