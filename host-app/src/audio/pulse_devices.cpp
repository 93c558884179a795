/*
 * Asks the PulseAudio server which sinks and sources exist and copies the answers into plain
 * structs. Each query starts an asynchronous request, hands a local variable to the callback as
 * userdata and lets Loop::finish() drive the mainloop until the answer is in or the deadline
 * passes. The info structs belong to PulseAudio and are valid only during the callback, hence the
 * copying. The query functions work on a caller's connection, while list_endpoints() and
 * default_sink() open one for a single call. Deadlines are absolute, so consecutive steps share
 * one time budget.
 */
#include "audio/pulse_devices.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>

namespace parlowind::audio::pulse {

namespace {

// Only a definite "not available" on the ports counts as unplugged: NO and NO gives true, NO and
// UNKNOWN gives false. A device without ports, as virtual ones often are, stays listed.
template <class Info>
bool all_ports_unplugged(const Info* info) {
    if (info->n_ports == 0 || info->ports == nullptr) return false;
    for (uint32_t i = 0; i < info->n_ports; ++i) {
        if (info->ports[i] != nullptr && info->ports[i]->available != PA_PORT_AVAILABLE_NO) return false;
    }
    return true;
}

// PulseAudio may leave text fields null, and building a std::string from null is undefined.
std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Filled by on_sink() for both the full listing and the lookup of one name.
struct SinkQuery {
    std::vector<SinkInfo> sinks;
    bool failed = false;
    bool only_existing = false;  // single lookup: a missing sink is not a failure
};

// PulseAudio calls this once per sink with eol 0, then once with a positive eol and no info; a
// negative eol means the request failed. Looking up a name that does not exist also ends in a
// negative eol, which only_existing turns into an empty result.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (eol < 0) {
        if (!q->only_existing) q->failed = true;
        return;
    }
    if (eol > 0 || info == nullptr) return;
    if (auto entry = sink_entry(*info)) q->sinks.push_back(std::move(*entry));
}

struct SourceQuery {
    std::vector<SourceInfo> sources;
    bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (eol < 0) {
        q->failed = true;
        return;
    }
    if (eol > 0 || info == nullptr) return;
    if (auto entry = source_entry(*info)) q->sources.push_back(std::move(*entry));
}

// A missing or empty name leaves the optional unset, which query_default_sink() takes as having no
// default sink.
void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* out = static_cast<std::optional<std::string>*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0') {
        *out = std::string(info->default_sink_name);
    }
}

}  // namespace

// An empty monitor_source means the sink offers nothing to record from; CaptureStream::open()
// checks for that.
std::optional<SinkInfo> sink_entry(const pa_sink_info& info) {
    if (all_ports_unplugged(&info)) return std::nullopt;
    return SinkInfo{text_or_empty(info.name), text_or_empty(info.description), text_or_empty(info.monitor_source_name)};
}

// monitor_of_sink holds a sink's index for a monitor source and PA_INVALID_INDEX for a real input.
std::optional<SourceInfo> source_entry(const pa_source_info& info) {
    if (all_ports_unplugged(&info)) return std::nullopt;
    return SourceInfo{text_or_empty(info.name), text_or_empty(info.description),
                      info.monitor_of_sink != PA_INVALID_INDEX};
}

// An empty list is a valid answer, distinct from nullopt for a failed or late one. `failed` is
// read only after finish() has succeeded, when the callbacks have run.
std::optional<std::vector<SinkInfo>> query_sinks(Loop& loop, Clock::time_point deadline) {
    SinkQuery q;
    if (!loop.finish(pa_context_get_sink_info_list(loop.context(), on_sink, &q), deadline) || q.failed) {
        return std::nullopt;
    }
    return std::move(q.sinks);
}

std::optional<std::vector<SourceInfo>> query_microphones(Loop& loop, Clock::time_point deadline) {
    SourceQuery q;
    if (!loop.finish(pa_context_get_source_info_list(loop.context(), on_source, &q), deadline) || q.failed) {
        return std::nullopt;
    }
    // The server lists sink monitors among its sources, so they are filtered out here; otherwise
    // system sound would be offered as a microphone.
    std::vector<SourceInfo> mics;
    for (auto& s : q.sources) {
        if (!s.is_monitor) mics.push_back(std::move(s));
    }
    return mics;
}

// Takes two round trips, since the server info holds only the sink's name. The result is also
// empty when the default sink exists but has all its ports unplugged, because on_sink() skips it.
std::optional<SinkInfo> query_default_sink(Loop& loop, Clock::time_point deadline) {
    std::optional<std::string> name;
    if (!loop.finish(pa_context_get_server_info(loop.context(), on_server, &name), deadline) || !name) {
        return std::nullopt;
    }
    SinkQuery q;
    q.only_existing = true;
    if (!loop.finish(pa_context_get_sink_info_by_name(loop.context(), name->c_str(), on_sink, &q), deadline) ||
        q.sinks.empty()) {
        return std::nullopt;
    }
    return std::move(q.sinks.front());
}

std::optional<SourceLayout> query_source(Loop& loop, const std::string& name, Clock::time_point deadline) {
    std::optional<SourceLayout> found;
    // The lambda captures nothing so that it converts to the C callback type; its result travels
    // through userdata. On an error it stores nothing, so an unknown name ends as nullopt.
    auto cb = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol != 0 || info == nullptr) return;
        SourceLayout layout;
        const pa_channel_map& map = info->channel_map;
        layout.channels = map.channels;
        // True only if there is at least one channel and all of them are AUX positions: AUX0 and
        // AUX1 gives true, front left and AUX0 gives false.
        layout.numbered_channels = map.channels > 0;
        for (unsigned i = 0; i < map.channels; ++i) {
            if (map.map[i] < PA_CHANNEL_POSITION_AUX0 || map.map[i] > PA_CHANNEL_POSITION_AUX31)
                layout.numbered_channels = false;
        }
        *static_cast<std::optional<SourceLayout>*>(userdata) = layout;
    };
    if (!loop.finish(pa_context_get_source_info_by_name(loop.context(), name.c_str(), cb, &found), deadline)) {
        return std::nullopt;
    }
    return found;
}

// The two lists fail independently, and a failure looks the same as having no such devices. With a
// 3 s timeout, a connection that takes 2 s leaves 1 s for both queries together.
Endpoints list_endpoints(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    Endpoints out;
    Loop::ConnectError error;
    auto loop = Loop::connect(deadline, error);
    if (!loop) return out;
    if (auto sinks = query_sinks(*loop, deadline)) out.sinks = std::move(*sinks);
    if (auto mics = query_microphones(*loop, deadline)) out.microphones = std::move(*mics);
    return out;
}

std::optional<SinkInfo> default_sink(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    Loop::ConnectError error;
    auto loop = Loop::connect(deadline, error);
    if (!loop) return std::nullopt;
    return query_default_sink(*loop, deadline);
}

}  // namespace parlowind::audio::pulse
