#pragma once
// The host's reader of the "control" data channel: one task per peer connection that turns
// the viewer's messages into session events. The WebRTC layer forwards the channel's
// callbacks into a DataChannelEvent channel (closing it when the channel's events end)
// and starts the task on the async runtime.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::rtc {

struct DataChannelEvent {
    struct Open {};
    struct Closed {};
    struct Message { std::string data; bool binary = false; };
    struct Other {};  // anything else the channel reports

    using Variant = std::variant<Open, Closed, Message, Other>;
    Variant value;

    template <class T>
    DataChannelEvent(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
};

struct ChannelStep {
    bool stop = false;
    std::optional<SessionEvent> event;
};

// What one channel event means for the task: an event for the UI, and whether to stop.
ChannelStep handle_channel_event(const DataChannelEvent& event, uint64_t now_ms);

// Runs until the channel closes or its events end. Failed event sends (UI gone) are ignored.
boost::asio::awaitable<void> data_channel_task(Receiver<DataChannelEvent> events, Sender<SessionEvent> sender,
                                               std::function<uint64_t()> clock = {});

}  // namespace parlowind::rtc
