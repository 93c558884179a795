/*
 * Runs the audio side of a broadcast on one thread: captured chunks come in over a channel, are
 * queued per device, and leave as one Opus packet per 20 ms tick. Capture threads touch neither
 * the queues nor the gains; they post samples and peaks, and the mixer thread moves these into a
 * MixerCore that it alone uses, so the core needs no lock. For each block, mix() must run before
 * finish(), which levels and encodes what mix() left in mix_. Gate gain, automatic gain and echo
 * canceller carry over from block to block, so blocks have to be built in time order.
 */
#include "audio/mixer.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <opus/opus.h>

#include "audio/device_capture.hpp"
#include "common/logging.hpp"
#include "common/thread_name.hpp"

namespace parlowind::audio {

namespace {
// One tick is one Opus frame and exactly two 10 ms canceller sub-blocks, so it cannot change
// without cancel_echo() and the block sizes. The sleep cap bounds how long a set stop flag or
// newly arrived samples wait to be noticed.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr auto kMaxSleep = std::chrono::milliseconds(10);
constexpr auto kReportEvery = std::chrono::milliseconds(100);
}  // namespace

// Peaks are keyed by position rather than by id, so an id listed twice keeps two separate entries.
std::vector<std::pair<std::string, float>> collect_device_levels(const std::vector<std::string>& ids,
                                                                 const std::map<std::size_t, float>& peaks) {
    std::vector<std::pair<std::string, float>> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = peaks.find(i);
        out.emplace_back(ids[i], it != peaks.end() ? it->second : 0.0f);
    }
    return out;
}

// Positions in `ids` are the device indices used everywhere else. An id that is not a system id is
// mixed on the microphone side; the two has_ flags only decide whether echo cancellation makes
// sense.
MixerCore::MixerCore(std::vector<std::string> ids, MixInstant start) : ids_(std::move(ids)), last_report_(start) {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (is_system_id(ids_[i])) {
            system_indices_.insert(i);
            has_system_ = true;
        }
        if (is_microphone_id(ids_[i])) has_microphone_ = true;
    }
}

MixerCore::~MixerCore() {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

Result<void> MixerCore::init_encoder() {
    int err = OPUS_OK;
    encoder_ = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
    if (encoder_ == nullptr || err != OPUS_OK) {
        // The pointer goes back to null on failure, because finish() and the destructor both take
        // non-null to mean a usable encoder.
        if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        return make_error(opus_strerror(err));
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(128000));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(1));
    return ok_result();
}

// Changes the caller's buffer in place. Non-finite values must be dealt with before queueing: a
// single NaN would pass through the sum into the filter and gain state that later blocks depend
// on.
void MixerCore::add_samples(std::size_t index, std::span<float> samples) {
    zero_non_finite(samples);
    append_capped(queues_[index], samples);
}

// Counts single interleaved values, not frames: 960 queued values are 480 stereo frames, or 10 ms.
std::size_t MixerCore::queued(std::size_t index) const {
    auto it = queues_.find(index);
    return it == queues_.end() ? 0 : it->second.size();
}

// Both sums are cleared first because they still hold the previous block. A device that has
// delivered nothing yet has no queue and simply adds silence.
void MixerCore::mix(bool denoise, bool aec) {
    std::fill(system_.begin(), system_.end(), 0.0f);
    std::fill(mic_.begin(), mic_.end(), 0.0f);
    for (auto& [index, queue] : queues_) {
        drain_into(queue, system_indices_.contains(index) ? std::span<float>(system_) : std::span<float>(mic_));
    }

    if (denoise) {
        // The filter runs before the peak is measured, so that a constant offset in the microphone
        // signal does not count as sound and hold the gate open. The new gain is derived from the
        // previous one, which is why it is kept between blocks.
        dc_.process(mic_);
        gate_gain_ = gate_step(gate_gain_, gate_target(peak_abs(mic_)));
        for (float& x : mic_) x *= gate_gain_;
    } else {
        // Turning the gate on again later then starts from full gain instead of a stale, perhaps
        // closed, value.
        gate_gain_ = 1.0f;
    }

    cancel_echo(aec);

    for (std::size_t i = 0; i < kBlockValues; ++i) mix_[i] = system_[i] + mic_[i];
}

// Replaces mic_ with its echo-cancelled version, or leaves it alone. Switching cancellation off
// discards the canceller, so switching it on again starts one that has to adapt afresh. After a
// failure echo_failed_ stays set for the life of this core, which also keeps the warning from
// being logged 50 times a second.
void MixerCore::cancel_echo(bool aec) {
    if (!aec || !has_microphone_ || !has_system_) {
        canceller_.reset();
        return;
    }
    if (echo_failed_) return;
    auto log = log_target("parlowind_host::audio");
    if (!canceller_) {
        auto created = EchoCanceller::create();
        if (!created) {
            log->warn("AEC init failed: {}", created.error());
            echo_failed_ = true;
            return;
        }
        canceller_ = std::move(created.value());
    }
    // Work on a copy: a failure halfway leaves the whole block unprocessed.
    aec_copy_ = mic_;
    // The canceller takes 10 ms at a time: h = 0 covers values 0 to 959 and h = 1 covers 960 to
    // 1919, at the same offsets in both buffers so that far and near end stay aligned.
    for (std::size_t h = 0; h < 2; ++h) {
        std::span<const float> far(system_.data() + h * kHalfValues, kHalfValues);
        std::span<const float> near(mic_.data() + h * kHalfValues, kHalfValues);
        if (auto r = canceller_->render(far); !r) {
            log->warn("AEC render failed: {}", r.error());
            echo_failed_ = true;
            return;
        }
        std::fill(aec_out_.begin(), aec_out_.end(), 0.0f);
        auto p = canceller_->process(near, aec_out_);
        if (!p) {
            log->warn("AEC process failed: {}", p.error());
            echo_failed_ = true;
            return;
        }
        // Without output, this half of the copy keeps the microphone sound it was filled with.
        if (p.value()) {
            std::copy(aec_out_.begin(), aec_out_.end(), aec_copy_.begin() + static_cast<std::ptrdiff_t>(h * kHalfValues));
        }
    }
    mic_.swap(aec_copy_);
}

// Gain is updated from this block's peak before conversion, so a sudden loud block already
// influences its own gain. The level is counted before encoding, so a block that Opus rejects
// still weighs in the next report.
std::optional<EncodedAudioPacket> MixerCore::finish(MixInstant now) {
    agc_ = agc_update(agc_, peak_abs(mix_));
    float level = convert_block(mix_, agc_, pcm_);
    ++report_blocks_;
    report_sum_ += level;

    if (encoder_ == nullptr) return std::nullopt;
    int n = opus_encode(encoder_, pcm_.data(), static_cast<int>(kBlockFrames), out_.data(),
                        static_cast<opus_int32>(out_.size()));
    if (n < 0) return std::nullopt;  // the block is dropped; the report waits

    EncodedAudioPacket packet;
    // At 128 kbit/s a 20 ms packet averages 128000 * 0.02 / 8 = 320 bytes; variable bit rate moves
    // single packets around that, well inside the 4000-byte buffer.
    packet.data.assign(out_.begin(), out_.begin() + n);
    // About every fifth packet carries levels. Five blocks with levels 0.1, 0.3, 0.2, 0.2 and 0.2
    // sum to 1.0 and report 0.2. After pure silence the average is 0 and the packet goes out
    // without levels, but the counters restart all the same.
    if (now - last_report_ >= kReportEvery) {
        last_report_ = now;
        float avg = report_sum_ / static_cast<float>(std::max<uint32_t>(report_blocks_, 1));
        if (avg > 0) {
            packet.level = avg;
            packet.device_levels = collect_device_levels(ids_, peaks_);
        }
        report_blocks_ = 0;
        report_sum_ = 0;
    }
    return packet;
}

void run_mixer(std::vector<std::string> ids, std::shared_ptr<AudioMixShared> shared, SharedFlag denoise,
               SharedFlag aec, Sender<EncodedAudioPacket> packets, std::shared_ptr<std::atomic<bool>> stop) {
    auto [samples_tx, samples_rx] = make_channel<SampleChunk>();
    auto [peaks_tx, peaks_rx] = make_channel<DevicePeak>();
    std::vector<std::thread> devices;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        try {
            // The index sent along must match the position in `ids`, since MixerCore uses it to
            // tell system sound from microphones.
            devices.emplace_back(device_thread_main, DeviceThreadArgs{ids[i], i, samples_tx, peaks_tx, stop, shared});
        } catch (const std::system_error&) {
            // that device contributes nothing
        }
    }
    // Dropping the mixer's own senders leaves the copies held by the device threads as the
    // remaining ones.
    samples_tx = Sender<SampleChunk>();
    peaks_tx = Sender<DevicePeak>();

    MixerCore core(ids, MixClock::now());
    if (auto r = core.init_encoder(); !r) {
        // Reported in the log only; the session carries on without sound.
        log_target("parlowind_host::audio")->error("opus encoder init failed");
        // Joining could block here, as `stop` need not be set, and destroying a joinable
        // std::thread would terminate the process.
        for (auto& t : devices) t.detach();
        return;
    }

    auto next_tick = MixClock::now() + kTick;
    for (;;) {
        if (stop->load(std::memory_order_relaxed)) break;
        // Both channels are emptied on every pass, also while waiting for the tick, so a block is
        // built from everything that has arrived by then.
        for (;;) {
            auto r = samples_rx.try_recv();
            if (r.status != RecvStatus::Ok) break;
            core.add_samples(r.value->device_index, r.value->samples);
        }
        for (;;) {
            auto r = peaks_rx.try_recv();
            if (r.status != RecvStatus::Ok) break;
            core.set_peak(r.value->device_index, r.value->peak);
        }
        auto now = MixClock::now();
        if (now < next_tick) {
            std::this_thread::sleep_for(std::min<MixClock::duration>(next_tick - now, kMaxSleep));
            continue;
        }
        // Advancing from the planned time rather than from `now` keeps the average rate at 50
        // blocks a second. With a tick due at 100 ms and handled at 103, the next is due at 120;
        // handled at 130, 120 has already passed and the next becomes 150.
        next_tick += kTick;
        if (next_tick < now) next_tick = now + kTick;  // late: missed blocks are not made up
        auto packet = core.build_block(denoise->load(std::memory_order_relaxed), aec->load(std::memory_order_relaxed), now);
        if (packet) (void)packets.send(std::move(*packet));
    }
    for (auto& t : devices) t.join();
}

void mixer_thread_main(std::vector<std::string> ids, std::shared_ptr<AudioMixShared> shared, SharedFlag denoise,
                       SharedFlag aec, Sender<EncodedAudioPacket> packets, std::shared_ptr<std::atomic<bool>> stop) {
    set_current_thread_name("parlowind-audio-mixer");
    run_mixer(std::move(ids), std::move(shared), std::move(denoise), std::move(aec), std::move(packets),
              std::move(stop));
}

MixerHandle start_audio_mixer(std::vector<std::string> ids, std::shared_ptr<AudioMixShared> shared,
                              SharedFlag denoise, SharedFlag aec, Sender<EncodedAudioPacket> packets) {
    MixerHandle handle;
    try {
        // The thread is detached, so nobody can join it; the flag it shares with the returned
        // handle is how the caller ends it.
        std::thread(mixer_thread_main, std::move(ids), std::move(shared), std::move(denoise), std::move(aec),
                    std::move(packets), handle.stop)
            .detach();
    } catch (const std::system_error&) {
        // no audio for this broadcast
    }
    return handle;
}

}  // namespace parlowind::audio
