#include "audio/pulse_capture.hpp"

#include <algorithm>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include "audio/pulse_devices.hpp"

namespace parlowind::audio::pulse {

// How the steps of opening a Windows-style endpoint map onto PulseAudio, so that the
// error texts stay the ones users and scripts know:
//   "event handle"      the mainloop we wait on
//   "enumerator"        connecting to the sound server
//   "device collection" listing sinks (system sound) or sources (microphones)
//   "device not found"  no sink, or no source that is not a monitor, of that name
//   "iaudioclient"      creating the record stream
//   "device period"     looking up the source actually recorded (a sink's monitor)
//   "init"              connecting the record stream
//   "capture client"    the stream failing before it is ready
//   "start stream"      uncorking it
//   "read"              taking data, or the stream or the server going away

namespace {
constexpr auto kOpenTimeout = std::chrono::milliseconds(3000);
constexpr auto kFragment = std::chrono::milliseconds(10);

std::string stream_error(const Loop& loop) { return loop.error_text(); }
}  // namespace

Result<std::unique_ptr<CaptureStream>> CaptureStream::open(const std::string& device_id,
                                                            const ParsedDeviceId& parsed,
                                                            const std::function<void()>& on_stream_created) {
    std::unique_ptr<CaptureStream> cs(new CaptureStream());
    Loop::ConnectError cerr;
    cs->loop_ = Loop::connect(Clock::now() + kOpenTimeout, cerr);
    if (!cs->loop_) return make_error((cerr.mainloop ? "event handle: " : "enumerator: ") + cerr.text);
    Loop& loop = *cs->loop_;
    auto deadline = Clock::now() + kOpenTimeout;

    std::string source;
    if (parsed.direction == DeviceDirection::Loopback) {
        auto sinks = query_sinks(loop, deadline);
        if (!sinks) return make_error("device collection: " + stream_error(loop));
        auto it = std::find_if(sinks->begin(), sinks->end(), [&](const SinkInfo& s) { return s.name == parsed.endpoint; });
        if (it == sinks->end()) return make_error("device not found: " + device_id);
        source = it->monitor_source;
    } else {
        auto mics = query_microphones(loop, deadline);
        if (!mics) return make_error("device collection: " + stream_error(loop));
        auto it = std::find_if(mics->begin(), mics->end(), [&](const SourceInfo& s) { return s.name == parsed.endpoint; });
        if (it == mics->end()) return make_error("device not found: " + device_id);
        source = it->name;
    }

    // Looked up before the stream is made, whose channels depend on it; a failure is
    // reported in its place below.
    const auto layout = source.empty() ? std::nullopt : query_source(loop, source, deadline);
    const std::string layout_error = source.empty() ? std::string("the sink has no monitor source") : stream_error(loop);

    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kSampleRate), static_cast<uint8_t>(kChannels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    if (layout && layout->numbered_channels) {
        // Channels without places would be mixed into left and right not at all (silence):
        // left and right take the first two by number, a single one goes to both.
        map.map[0] = PA_CHANNEL_POSITION_AUX0;
        map.map[1] = layout->channels > 1 ? PA_CHANNEL_POSITION_AUX1 : PA_CHANNEL_POSITION_AUX0;
    }
    cs->stream_ = pa_stream_new(loop.context(), "parlowind capture", &sample_format, &map);
    if (cs->stream_ == nullptr) return make_error("iaudioclient: " + stream_error(loop));
    if (on_stream_created) on_stream_created();

    if (!layout) return make_error("device period: " + layout_error);

    // Without a fragment size the server hands recorded sound over in bursts of seconds.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count()), &sample_format));
    // DONT_MOVE: a removed device ends the stream instead of silently recording another one.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(cs->stream_, source.c_str(), &attr, flags) < 0) {
        return make_error("init: " + stream_error(loop));
    }
    bool settled = loop.run_until(
        [&] {
            auto s = pa_stream_get_state(cs->stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s) || !loop.context_good();
        },
        deadline);
    if (!settled) return make_error("capture client: timed out waiting for the stream");
    if (pa_stream_get_state(cs->stream_) != PA_STREAM_READY) return make_error("capture client: " + stream_error(loop));

    if (!loop.finish(pa_stream_cork(cs->stream_, 0, nullptr, nullptr), deadline)) {
        return make_error("start stream: " + stream_error(loop));
    }
    return cs;
}

CaptureStream::~CaptureStream() { stop(); }

void CaptureStream::stop() {
    if (stream_ != nullptr) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    loop_.reset();
}

Result<CaptureStream::Wait> CaptureStream::read(std::vector<uint8_t>& bytes, std::chrono::milliseconds wait) {
    using namespace std::chrono;
    if (stream_ == nullptr || !loop_) return make_error("read: stream closed");
    auto deadline = Clock::now() + wait;
    for (;;) {
        if (!loop_->context_good() || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return make_error("read: " + stream_error(*loop_));
        }
        bool got = false;
        for (;;) {
            size_t readable = pa_stream_readable_size(stream_);
            if (readable == static_cast<size_t>(-1)) return make_error("read: " + stream_error(*loop_));
            if (readable == 0) break;
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(stream_, &data, &n) < 0) return make_error("read: " + stream_error(*loop_));
            if (n == 0) break;
            if (data != nullptr) {
                auto* p = static_cast<const uint8_t*>(data);
                bytes.insert(bytes.end(), p, p + n);
            } else {
                bytes.insert(bytes.end(), n, 0);  // a hole: no sound there
            }
            pa_stream_drop(stream_);
            got = true;
        }
        if (got) return Wait::Data;
        auto now = Clock::now();
        if (now >= deadline) return Wait::Timeout;
        loop_->step(std::min<microseconds>(duration_cast<microseconds>(deadline - now), milliseconds(50)));
    }
}

}  // namespace parlowind::audio::pulse
