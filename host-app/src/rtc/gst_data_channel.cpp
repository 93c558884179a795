/*
 * Turns the signals of a WebRTC data channel into DataChannelEvents for the reader task, and sends
 * text the other way. The signal handlers reach ChannelShared instead of the GstDataChannel
 * itself, and its mutex keeps a callback from using the sender while shutdown removes it. Once
 * end() has run, push() drops whatever still arrives.
 */
#include "rtc/gst_data_channel.hpp"

namespace parlowind::rtc::gst {

void ChannelShared::push(DataChannelEvent event) {
    std::lock_guard lock(mutex);
    if (events) (void)events->send(std::move(event));
}

// May be called more than once: on-close, shut() and the destructor all end here. The first call
// sends Closed and then drops the sender, in that order, since nothing can be sent afterwards;
// later calls find no sender and return.
void ChannelShared::end() {
    std::lock_guard lock(mutex);
    if (!events) return;
    (void)events->send(DataChannelEvent::Closed{});
    events.reset();
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, Sender<DataChannelEvent> events)
    : channel_(channel), shared_(std::make_shared<ChannelShared>()) {
    // The sender has to be in place before the handlers are connected, or push() would drop an
    // event that fires straight away.
    shared_->events.emplace(std::move(events));
    connect_shared(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       (*static_cast<std::shared_ptr<ChannelShared>*>(d))->push(DataChannelEvent::Open{});
                   }), shared_);
    connect_shared(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       (*static_cast<std::shared_ptr<ChannelShared>*>(d))->end();
                   }), shared_);
    connect_shared(channel, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer d) {
                       (*static_cast<std::shared_ptr<ChannelShared>*>(d))->push(DataChannelEvent::Other{});
                   }), shared_);
    connect_shared(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                       (*static_cast<std::shared_ptr<ChannelShared>*>(d))
                           ->push(DataChannelEvent::Message{s ? s : "", false});
                   }), shared_);
    connect_shared(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                       // Size stays 0 when there are no bytes, and g_bytes_get_data may return
                       // null for empty data; both cases become an empty binary message.
                       gsize size = 0;
                       const char* data = b ? static_cast<const char*>(g_bytes_get_data(b, &size)) : nullptr;
                       (*static_cast<std::shared_ptr<ChannelShared>*>(d))
                           ->push(DataChannelEvent::Message{std::string(data ? data : "", size), true});
                   }), shared_);
}

GstDataChannel::~GstDataChannel() {
    g_signal_handlers_disconnect_matched(channel_.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, nullptr, nullptr);
    shared_->end();
}

Result<void> GstDataChannel::send_text(std::string text) {
    // The state can still change between this check and the send, so the send's own failure is
    // reported as well.
    if (!is_open()) return make_error("data channel is not open");
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &error)) {
        // The text is copied out before g_error_free releases it.
        std::string message = error && error->message ? error->message : "send failed";
        if (error) g_error_free(error);
        return make_error(message);
    }
    return ok_result();
}

std::string GstDataChannel::label() const {
    gchar* label = nullptr;
    g_object_get(channel_.get(), "label", &label, nullptr);
    return take_string(label);
}

bool GstDataChannel::is_open() const {
    // Starts as closed, so a read that leaves the value untouched counts as not open.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_.get(), "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

}  // namespace parlowind::rtc::gst
