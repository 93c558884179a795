#include "audio/echo_canceller.hpp"

#include <string>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/dsp.hpp"

namespace parlowind::audio {

// Our canceller's settings and where each lands in this library (version 0.3):
// - Streams: far end and near end both 48000 Hz, 2 channels, 480 frames a sub-block
//   -> one StreamConfig(48000, 2) for the input, output, reverse input and reverse
//   output streams; the library's own 10 ms chunk is our sub-block.
// - The delay hint of 100 ms -> set_stream_delay_ms before every near-end call (the
//   library insists on it). With delay-agnostic estimation on, the real delay between
//   the monitor and the microphone is found by the library; the hint only seeds it.
// - The canceller's switches (extended filter, delay-agnostic estimation, refined
//   adaptive filter, echo suppression) -> ExtendedFilter(true), DelayAgnostic(true),
//   the echo canceller enabled at high suppression, drift compensation off (both
//   streams come from one clock: the mixer's).
// - Filter lengths, step sizes, thresholds, smoothing and suppression curves: this
//   version has no setters for them; its fixed tuning stands in for ours.
// - Its own high-pass filter, noise suppression, gain control, level estimator and
//   voice detection stay off: our noise gate and automatic gain do those jobs, and two
//   gain stages would fight each other.

namespace {

constexpr int kDelayHintMs = 100;
constexpr std::size_t kSubFrames = kHalfValues / 2;

std::string apm_error_text(int code) {
    switch (code) {
        case webrtc::AudioProcessing::kUnspecifiedError: return "unspecified error";
        case webrtc::AudioProcessing::kCreationFailedError: return "creation failed";
        case webrtc::AudioProcessing::kUnsupportedComponentError: return "unsupported component";
        case webrtc::AudioProcessing::kUnsupportedFunctionError: return "unsupported function";
        case webrtc::AudioProcessing::kNullPointerError: return "null pointer";
        case webrtc::AudioProcessing::kBadParameterError: return "bad parameter";
        case webrtc::AudioProcessing::kBadSampleRateError: return "bad sample rate";
        case webrtc::AudioProcessing::kBadDataLengthError: return "bad data length";
        case webrtc::AudioProcessing::kBadNumberChannelsError: return "bad number of channels";
        case webrtc::AudioProcessing::kFileError: return "file error";
        case webrtc::AudioProcessing::kStreamParameterNotSetError: return "stream parameter not set";
        case webrtc::AudioProcessing::kNotEnabledError: return "not enabled";
        default: return fmt::format("error {}", code);
    }
}

// Warnings (a delay out of range, say) are not failures.
bool failed(int code) {
    return code != webrtc::AudioProcessing::kNoError && code != webrtc::AudioProcessing::kBadStreamParameterWarning;
}

webrtc::StreamConfig stream_config() { return webrtc::StreamConfig(kSampleRate, kChannels, false); }

}  // namespace

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create() {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
    std::unique_ptr<EchoCanceller> ec(new EchoCanceller());
    ec->apm_.reset(webrtc::AudioProcessing::Create(config));
    if (!ec->apm_) return make_error("cannot create the audio processing module");
    auto& apm = *ec->apm_;

    webrtc::ProcessingConfig processing;
    for (auto& s : processing.streams) s = stream_config();
    if (int rc = apm.Initialize(processing); failed(rc)) return make_error(apm_error_text(rc));
    if (int rc = apm.high_pass_filter()->Enable(false); failed(rc)) return make_error(apm_error_text(rc));
    if (int rc = apm.noise_suppression()->Enable(false); failed(rc)) return make_error(apm_error_text(rc));
    if (int rc = apm.gain_control()->Enable(false); failed(rc)) return make_error(apm_error_text(rc));
    if (int rc = apm.level_estimator()->Enable(false); failed(rc)) return make_error(apm_error_text(rc));
    if (int rc = apm.voice_detection()->Enable(false); failed(rc)) return make_error(apm_error_text(rc));
    if (int rc = apm.echo_control_mobile()->Enable(false); failed(rc)) return make_error(apm_error_text(rc));
    auto* aec = apm.echo_cancellation();
    if (int rc = aec->enable_drift_compensation(false); failed(rc)) return make_error(apm_error_text(rc));
    if (int rc = aec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression); failed(rc)) {
        return make_error(apm_error_text(rc));
    }
    if (int rc = aec->Enable(true); failed(rc)) return make_error(apm_error_text(rc));
    return ec;
}

EchoCanceller::~EchoCanceller() = default;

Result<void> EchoCanceller::render(std::span<const float> far_end) {
    if (far_end.size() != kHalfValues) return make_error("far end: bad data length");
    for (std::size_t i = 0; i < kSubFrames; ++i) {
        left_[i] = far_end[2 * i];
        right_[i] = far_end[2 * i + 1];
    }
    float* channels[2] = {left_, right_};
    auto cfg = stream_config();
    int rc = apm_->ProcessReverseStream(channels, cfg, cfg, channels);
    if (failed(rc)) return make_error(apm_error_text(rc));
    return ok_result();
}

Result<bool> EchoCanceller::process(std::span<const float> near_end, std::span<float> out) {
    if (near_end.size() != kHalfValues || out.size() != kHalfValues) return make_error("near end: bad data length");
    for (std::size_t i = 0; i < kSubFrames; ++i) {
        left_[i] = near_end[2 * i];
        right_[i] = near_end[2 * i + 1];
    }
    float* channels[2] = {left_, right_};
    apm_->set_stream_delay_ms(kDelayHintMs);  // a warning here is no failure
    auto cfg = stream_config();
    int rc = apm_->ProcessStream(channels, cfg, cfg, channels);
    if (failed(rc)) return make_error(apm_error_text(rc));
    for (std::size_t i = 0; i < kSubFrames; ++i) {
        out[2 * i] = left_[i];
        out[2 * i + 1] = right_[i];
    }
    return true;
}

}  // namespace parlowind::audio
