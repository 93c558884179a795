/*
 * Carries data channel events to the session's event stream. The coroutine waits for one event at
 * a time, lets handle_channel_event() decide on it, forwards the resulting event if there is one,
 * and ends on a Closed event or when the stream ends.
 */
#include "rtc/data_channel_task.hpp"

#include "rtc/control_messages.hpp"

namespace parlowind::rtc {

ChannelStep handle_channel_event(const DataChannelEvent& event, uint64_t now_ms) {
    if (std::holds_alternative<DataChannelEvent::Open>(event.value)) {
        return {false, SessionEvent{SessionEvent::Status{"P2P DataChannel открыт"}}};
    }
    if (std::holds_alternative<DataChannelEvent::Closed>(event.value)) return {true, std::nullopt};
    if (const auto* message = std::get_if<DataChannelEvent::Message>(&event.value)) {
        // Text and binary messages are read alike; anything malformed is dropped silently.
        if (auto control = decode_viewer_control(message->data, now_ms)) return {false, control_event(*control)};
    }
    return {false, std::nullopt};
}

boost::asio::awaitable<void> data_channel_task(Receiver<DataChannelEvent> events, Sender<SessionEvent> sender,
                                               std::function<uint64_t()> clock) {
    // Parameters are held by value, so they live in the coroutine's frame across each wait.
    if (!clock) clock = now_unix_ms;
    for (;;) {
        auto next = co_await events.async_recv();
        if (!next) break;  // the channel's event stream has ended
        auto step = handle_channel_event(*next, clock());
        // The send result is ignored on purpose: a failed send does not end the loop.
        if (step.event) (void)sender.send(std::move(*step.event));
        if (step.stop) break;
    }
}

}  // namespace parlowind::rtc
