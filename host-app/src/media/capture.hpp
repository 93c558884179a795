#pragma once
// The capture thread's body and the capture sessions it runs (also used by thumbnails).

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include "common/result.hpp"
#include "media/capture_x11.hpp"
#include "media/frame_queue.hpp"
#include "media/media_types.hpp"

namespace parlowind::media {

// Pixel box [left, right) x [top, bottom) of a W x H frame for an optional crop rectangle.
struct CropBox {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const CropBox&) const = default;
};
CropBox crop_box(uint32_t width, uint32_t height, const std::optional<CropRect>& crop);

// At most one preview per interval, with a trailing edge: a frame the limit skipped is
// previewed once the interval has passed, so a screen that goes still right after a change
// still shows the change. Time is passed in.
class PreviewThrottle {
public:
    PreviewThrottle(Clock::duration every, Instant start) : every_(every), last_(start - std::chrono::seconds(1)) {}

    // A new frame arrived: true when it is to be previewed now; otherwise it waits as the
    // pending one (a newer frame replaces it).
    bool on_frame(Instant now);
    // When the pending frame becomes due; none when nothing waits.
    std::optional<Instant> due_at() const;
    // True when a pending frame is due at `now`; it then counts as previewed.
    bool take_due(Instant now);

private:
    Clock::duration every_;
    Instant last_;
    bool pending_ = false;
};

// Pixel buffers for captured frames, reused once every holder of a frame has let go of it:
// a fresh 8 MB buffer per frame would cost its page faults on every frame. Buffers that
// come back after the pool is gone are simply freed.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    static std::shared_ptr<FramePool> create() { return std::shared_ptr<FramePool>(new FramePool()); }
    // A buffer of `size` bytes with unspecified contents.
    std::shared_ptr<std::vector<uint8_t>> take(std::size_t size);
    std::size_t idle() const;

private:
    FramePool() = default;
    void give_back(std::vector<uint8_t>* buffer);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> idle_;
};

// What the frame handler owns for one capture session.
struct FrameHandlerState {
    FrameQueueSender frames;
    std::optional<CropRect> crop;
    std::shared_ptr<FramePool> pool = FramePool::create();
};

// Queues the crop box of one frame for the capture thread as tight BGRA rows: the frame's
// own memory when it is lent and wholly taken in tight rows (the alpha byte as it is), else
// a copy with alpha 255.
Result<void> on_frame_arrived(FrameHandlerState& state, const x11::FrameView& frame);

// One running capture session: the facility's thread and the queue its handler fills.
struct CaptureSession {
    std::unique_ptr<x11::Capture> capture;
    FrameQueueReceiver frames;

    // Stops the facility, waits for its thread and releases the queue.
    void stop();
};

// Starts a session on `target`; with `use_default_border` false, border-less first.
// `fps` caps how often the facility delivers frames.
Result<CaptureSession> start_capture_session(const x11::Target& target, bool use_default_border,
                                             const CaptureConfig& config, uint32_t fps);

// The first listed target of the kind with that id.
std::optional<x11::Target> find_target(bool is_window, uint32_t id);

// Body of "parlowind-capture": runs until `stop` is set; an error ends it.
Result<void> run_capture(const CaptureConfig& config, Sender<CapturedFrame> frames, PreviewSender previews,
                         EventSender events, SharedBool stop, std::shared_ptr<EncoderControl> control);

// Runs run_capture and reports its error as "Захват остановлен: {}".
void capture_thread_main(CaptureConfig config, Sender<CapturedFrame> frames, PreviewSender previews,
                         EventSender events, SharedBool stop, std::shared_ptr<EncoderControl> control);

}  // namespace parlowind::media
