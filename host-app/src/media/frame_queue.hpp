#pragma once
// The frame handler's queue to the capture thread. It holds the newest two frames: behind a
// slow encoder the handler drops the oldest queued frame instead of piling frames up, so
// memory and latency stay bounded while the order of capture is kept.

#include <chrono>
#include <memory>
#include <utility>

#include "common/channel.hpp"
#include "media/media_types.hpp"

namespace parlowind::media {

inline constexpr std::size_t kFrameQueueDepth = 2;

// The handler's end.
class FrameQueueSender {
public:
    FrameQueueSender() = default;
    FrameQueueSender(Sender<CapturedFrame> tx, std::shared_ptr<Receiver<CapturedFrame>> rx)
        : tx_(std::move(tx)), rx_(std::move(rx)) {}

    // False when the capture thread has let go of the queue (the frame is dropped).
    bool push(CapturedFrame frame) {
        auto r = tx_.try_send(std::move(frame));
        if (r.status != SendStatus::Full) return r.status == SendStatus::Sent;
        // Only this handler adds frames, so after dropping the oldest there is room.
        (void)rx_->try_recv();
        return tx_.try_send(std::move(*r.value)).status == SendStatus::Sent;
    }

private:
    Sender<CapturedFrame> tx_;
    std::shared_ptr<Receiver<CapturedFrame>> rx_;
};

// The capture thread's end; closes the queue when released.
class FrameQueueReceiver {
public:
    FrameQueueReceiver() = default;
    explicit FrameQueueReceiver(std::shared_ptr<Receiver<CapturedFrame>> rx) : rx_(std::move(rx)) {}
    FrameQueueReceiver(FrameQueueReceiver&&) noexcept = default;
    FrameQueueReceiver& operator=(FrameQueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            rx_ = std::move(other.rx_);
        }
        return *this;
    }
    ~FrameQueueReceiver() { close(); }

    template <class Rep, class Period>
    RecvResult<CapturedFrame> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return rx_->recv_for(timeout);
    }

    void close() {
        if (rx_) rx_->close();
        rx_.reset();
    }

private:
    std::shared_ptr<Receiver<CapturedFrame>> rx_;
};

inline std::pair<FrameQueueSender, FrameQueueReceiver> make_frame_queue() {
    auto [tx, rx] = make_channel<CapturedFrame>(kFrameQueueDepth);
    auto shared_rx = std::make_shared<Receiver<CapturedFrame>>(std::move(rx));
    return {FrameQueueSender(std::move(tx), shared_rx), FrameQueueReceiver(shared_rx)};
}

}  // namespace parlowind::media
