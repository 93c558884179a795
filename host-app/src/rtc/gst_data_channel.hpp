#pragma once
// The "control" data channel over webrtcbin: its events go to the session's channel.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/data_channel_task.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc::gst {

// What the channel's signals reach; outlives the channel's handlers.
struct ChannelShared {
    std::mutex mutex;
    std::optional<Sender<DataChannelEvent>> events;

    void push(DataChannelEvent event);
    // The reader task sees the close and then the end of its stream.
    void end();
};

class GstDataChannel final : public DataChannel {
public:
    GstDataChannel(GstWebRTCDataChannel* channel, Sender<DataChannelEvent> events);
    ~GstDataChannel() override;

    Result<void> send_text(std::string text) override;
    std::string label() const override;
    bool is_open() const override;

    // The connection is gone: the reader task ends.
    void shut() { shared_->end(); }

private:
    ObjectRef<GstWebRTCDataChannel> channel_;
    std::shared_ptr<ChannelShared> shared_;
};

}  // namespace parlowind::rtc::gst
