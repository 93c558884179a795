#pragma once
// What the audio module asks the PulseAudio server about its devices. Sinks stand for
// output endpoints (captured through their monitor source), sources that monitor no sink
// for microphones. Names, not indices, identify them.

#include <optional>
#include <string>
#include <vector>

#include "audio/pulse_loop.hpp"

struct pa_sink_info;
struct pa_source_info;

namespace parlowind::audio::pulse {

struct SinkInfo {
    std::string name;
    std::string description;
    std::string monitor_source;
};

struct SourceInfo {
    std::string name;
    std::string description;
    bool is_monitor = false;
};

// One entry as the server describes it; none for a device whose every port is unplugged,
// which the system does not offer (it is not there until something is plugged in).
std::optional<SinkInfo> sink_entry(const pa_sink_info& info);
std::optional<SourceInfo> source_entry(const pa_source_info& info);

// Sinks and non-monitor sources in the server's order, leaving out devices whose every
// port is unplugged. None when the query fails.
std::optional<std::vector<SinkInfo>> query_sinks(Loop& loop, Clock::time_point deadline);
std::optional<std::vector<SourceInfo>> query_microphones(Loop& loop, Clock::time_point deadline);

// The server's default sink, when there is one and it exists.
std::optional<SinkInfo> query_default_sink(Loop& loop, Clock::time_point deadline);

// What a capture needs to know of the source it records from.
struct SourceLayout {
    // Every channel has a number (aux0, aux1, ...) rather than a place, as on professional
    // interfaces: there is nothing to mix into left and right by place.
    bool numbered_channels = false;
    unsigned channels = 0;
};

// The source of that name, when the server knows it.
std::optional<SourceLayout> query_source(Loop& loop, const std::string& name, Clock::time_point deadline);

// Both lists in one connection; empty lists (not an error) without a server.
struct Endpoints {
    std::vector<SinkInfo> sinks;
    std::vector<SourceInfo> microphones;
};
Endpoints list_endpoints(Clock::duration timeout);
// The default sink for every role; PulseAudio has one for all.
std::optional<SinkInfo> default_sink(Clock::duration timeout);

}  // namespace parlowind::audio::pulse
