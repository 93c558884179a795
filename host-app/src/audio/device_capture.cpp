/*
 * Captures one audio device until told to stop, with a retry loop around single attempts. An
 * attempt opens a stream, then turns each read into whole frames, scales them by the device's gain
 * and sends them on, while a frame count and a peak build up for the periodic reports. How the
 * attempt ends decides what follows: a failure leads to a pause and a new stream, a stop or a
 * closed samples channel ends the thread. The stop flag is polled, between reads and between the
 * steps of the pause.
 */
#include "audio/device_capture.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/dsp.hpp"
#include "audio/pulse_capture.hpp"
#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "common/thread_name.hpp"

namespace parlowind::audio {

namespace {

using Clock = std::chrono::steady_clock;
// Passed to every read, because the stop flag is looked at only between reads: a silent device
// must not hold the loop for long.
constexpr auto kReadWait = std::chrono::milliseconds(200);
constexpr auto kPeakEvery = std::chrono::milliseconds(250);
constexpr auto kLineEvery = std::chrono::seconds(1);
// 30 steps of 100 ms make the 3 s pause; cut up this way, a stop is noticed after about one step.
constexpr int kRetrySteps = 30;
constexpr auto kRetryStep = std::chrono::milliseconds(100);

bool stopped(const std::shared_ptr<std::atomic<bool>>& stop) { return stop->load(std::memory_order_relaxed); }

// Failed alone leads to another attempt, and only then is the error text filled in.
enum class AttemptEnd { Stopped, MixerGone, Failed };

struct AttemptResult {
    AttemptEnd end;
    std::string error;
};

AttemptResult run_attempt(const std::string& id, std::size_t index, Sender<SampleChunk>& samples,
                          Sender<DevicePeak>& peaks, const std::shared_ptr<std::atomic<bool>>& stop,
                          const std::shared_ptr<AudioMixShared>& shared) {
    auto parsed = parse_device_id(id);
    if (!parsed) return {AttemptEnd::Failed, fmt::format("bad device id {}", id)};

    auto opened = pulse::CaptureStream::open(id, *parsed, [&] {
        status_linef("AUDIO_FORMAT={} {}Hz {}ch {}bit {}", id, kSampleRate, kChannels, 32, "float");
    });
    if (!opened) return {AttemptEnd::Failed, opened.error()};
    auto stream = std::move(opened.value());
    status_linef("AUDIO_START={}", id);

    // Declared outside the loop because take_frames leaves an incomplete frame in it, whose
    // remaining bytes are still to come.
    std::vector<uint8_t> bytes;
    std::vector<float> block;
    block.reserve(4096);
    uint64_t frames = 0;
    float peak = 0;
    auto last_peak = Clock::now();
    auto last_line = last_peak;

    for (;;) {
        if (stopped(stop)) {
            stream->stop();
            status_linef("AUDIO_STOP={}", id);
            return {AttemptEnd::Stopped, {}};
        }
        auto got = stream->read(bytes, kReadWait);
        if (!got) {
            stream->stop();
            return {AttemptEnd::Failed, got.error()};
        }
        if (got.value() == pulse::CaptureStream::Wait::Timeout) {
            auto now = Clock::now();
            if (now - last_line >= kLineEvery) {
                status_linef("AUDIO_SAMPLES={} peak={:.3f} device={} (idle)", frames, peak, id);
                last_line = now;
                frames = 0;
                peak = 0;
            }
            continue;
        }

        take_frames(bytes, block, frames, peak);
        // The gain goes onto a copy that is then moved away, so block keeps its storage for the
        // next read. The peak was already taken, before the gain.
        std::vector<float> chunk(block.begin(), block.end());
        // Looked up for every block, so a changed gain applies from the next one; without shared
        // state the gain is 1.
        apply_gain(chunk, device_gain(shared ? shared->gain(id) : std::nullopt));
        // Less than one whole frame gives an empty chunk, which is not sent. A refused send means
        // nobody takes the samples, so retrying would be pointless.
        if (!chunk.empty() && !samples.send(SampleChunk{index, std::move(chunk)})) {
            stream->stop();
            return {AttemptEnd::MixerGone, {}};
        }
        auto now = Clock::now();
        if (now - last_peak >= kPeakEvery) {
            (void)peaks.send(DevicePeak{index, peak});
            peak = 0;
            last_peak = now;
        }
        if (now - last_line >= kLineEvery) {
            last_line = now;
            status_linef("AUDIO_SAMPLES={} peak={:.3f} device={}", frames, peak, id);
            peak = 0;
            frames = 0;
        }
    }
}

}  // namespace

void run_device_capture(const std::string& id, std::size_t index, Sender<SampleChunk> samples,
                        Sender<DevicePeak> peaks, const std::shared_ptr<std::atomic<bool>>& stop,
                        const std::shared_ptr<AudioMixShared>& shared) {
    // No per-thread set-up is needed before talking to the sound server: each attempt
    // brings its own connection and mainloop.
    auto log = log_target("parlowind_host::audio");
    uint32_t attempts = 0;
    for (;;) {
        if (stopped(stop)) return;
        auto result = run_attempt(id, index, samples, peaks, stop, shared);
        if (result.end != AttemptEnd::Failed) return;
        // Counts failures over the whole run; a long successful capture in between does not reset
        // it.
        ++attempts;
        log->warn("audio capture for {} failed ({}): {}", id, attempts, result.error);
        status_linef("AUDIO_RETRY={} attempts={}", id, attempts);
        for (int i = 0; i < kRetrySteps; ++i) {
            if (stopped(stop)) return;
            std::this_thread::sleep_for(kRetryStep);
        }
    }
}

void device_thread_main(DeviceThreadArgs args) {
    set_current_thread_name(fmt::format("parlowind-audio-{}", args.index));
    run_device_capture(args.id, args.index, std::move(args.samples), std::move(args.peaks), args.stop, args.shared);
}

}  // namespace parlowind::audio
