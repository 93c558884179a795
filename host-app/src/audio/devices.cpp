#include "audio/devices.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "audio/dsp.hpp"
#include "audio/pulse_devices.hpp"
#include "common/status_out.hpp"

namespace parlowind::audio {

namespace {
constexpr auto kListTimeout = std::chrono::milliseconds(2000);

// Read anew for every role, as the debug switch may be flipped between calls.
bool debug_now() {
    const char* v = std::getenv("PARLOWIND_DEBUG");
    return v != nullptr && std::strcmp(v, "1") == 0;
}
}  // namespace

std::vector<AudioDevice> list_audio_devices() {
    auto endpoints = pulse::list_endpoints(kListTimeout);
    std::vector<AudioDevice> out;
    out.reserve(endpoints.sinks.size() + endpoints.microphones.size());
    for (const auto& sink : endpoints.sinks) {
        out.push_back({"loopback:" + sink.name, system_device_label(sink.description), AudioDeviceKind::System});
    }
    for (const auto& mic : endpoints.microphones) {
        out.push_back({"mic:" + mic.name, mic.description, AudioDeviceKind::Microphone});
    }
    return out;
}

std::vector<std::string> default_audio_devices() {
    std::vector<std::string> out;
    auto sink = pulse::default_sink(kListTimeout);
    if (!sink) return out;
    // One default sink serves every role here; each role still gets its line.
    for (const char* role : {"Console", "Multimedia", "Communications"}) {
        std::string id = "loopback:" + sink->name;
        if (debug_now()) status_linef("AUDIO_DEFAULT={}:{}", role, sink->description);
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

}  // namespace parlowind::audio
