/*
 * Carries X11 frames to the encoder and the preview. The facility's thread crops each frame into
 * the session's queue; the capture thread takes it from there, scales it if it exceeds the
 * encoder's size, sends it on and previews it at a limited rate. Sessions come and go within one
 * run: a changed frame rate or an ended capture leads to a new one, while the last frame and the
 * preview timing carry over. Holders share pixel buffers instead of copying them, and a pooled
 * buffer returns once the last holder lets go.
 */
#include "media/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "common/thread_name.hpp"
#include "media/scale.hpp"

namespace parlowind::media {
namespace {

constexpr auto kFrameWait = std::chrono::milliseconds(500);
constexpr auto kRepeatAfter = std::chrono::milliseconds(500);
constexpr auto kPreviewEvery = std::chrono::milliseconds(33);

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Float to u32 with saturation; NaN and negatives become 0.
uint32_t sat_u32(float v) {
    // Written as a negated test because comparisons with NaN are false; a plain v <= 0 would let
    // NaN through to the cast.
    if (!(v > 0.0f)) return 0;
    // Casting a float beyond the target's range is undefined, so large values stop here.
    if (v >= 4294967295.0f) return 4294967295u;
    return static_cast<uint32_t>(v);
}

void send_status(EventSender& events, const char* text) { (void)events.send(SessionEvent{SessionEvent::Status{text}}); }

// These flags last for the whole process, so a restarted session does not print its status line
// again.
std::once_flag g_preview_size_once;
std::once_flag g_first_frame_once;

}  // namespace

CropBox crop_box(uint32_t width, uint32_t height, const std::optional<CropRect>& crop) {
    // A crop whose width or height is zero, negative or NaN counts as no crop.
    if (!crop || !(crop->w > 0.0f) || !(crop->h > 0.0f)) return {0, 0, width, height};
    const float W = float(width), H = float(height);
    // The box is rounded outwards so that partly covered pixels stay in. At width 101, x 0.25 and
    // w 0.5 give 25.25 and 75.75, hence columns 25 up to but not including 76.
    const uint32_t x0 = sat_u32(std::floor(clamp01(crop->x) * W));
    const uint32_t y0 = sat_u32(std::floor(clamp01(crop->y) * H));
    const uint32_t x1 = sat_u32(std::ceil(clamp01(crop->x + crop->w) * W));
    const uint32_t y1 = sat_u32(std::ceil(clamp01(crop->y + crop->h) * H));
    CropBox b;
    // Keeps at least one pixel: at width 100, x = 1 gives x0 = 100, which becomes left 99 and
    // right 100. Width and height must not be 0, or the subtraction wraps; on_frame_arrived
    // returns before that.
    b.left = std::min(x0, width - 1);
    b.top = std::min(y0, height - 1);
    b.right = std::clamp(x1, b.left + 1, width);
    b.bottom = std::clamp(y1, b.top + 1, height);
    return b;
}

namespace {

// Enough for the frame in the capture thread, the one in the encoder's slot, the one being
// encoded and the repeat kept for a still screen.
constexpr std::size_t kIdleBuffers = 4;

// One row with the alpha byte forced to 255 on the way (free here; nothing downstream reads
// it, and frames kept in the capture's own memory carry whatever the server put there).
void copy_row_opaque(const uint8_t* src, uint8_t* dst, uint32_t pixels) {
    for (uint32_t x = 0; x < pixels; ++x) {
        uint32_t px;
        // memcpy reads the pixel without any demand on the alignment of src.
        std::memcpy(&px, src + std::size_t(x) * 4, 4);
        px |= 0xFF000000u;
        std::memcpy(dst + std::size_t(x) * 4, &px, 4);
    }
}

}  // namespace

std::shared_ptr<std::vector<uint8_t>> FramePool::take(std::size_t size) {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            buffer = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>();
    buffer->resize(size);  // a reused buffer of the same size is not touched
    // The deleter holds the pool weakly, so frames still in use do not keep it alive; their
    // buffers are deleted if it has gone.
    std::weak_ptr<FramePool> weak = weak_from_this();
    return std::shared_ptr<std::vector<uint8_t>>(buffer.release(), [weak](std::vector<uint8_t>* b) {
        if (auto pool = weak.lock())
            pool->give_back(b);
        else
            delete b;
    });
}

void FramePool::give_back(std::vector<uint8_t>* buffer) {
    // Declared before the lock, so a surplus buffer is freed after the mutex is released.
    std::unique_ptr<std::vector<uint8_t>> owned(buffer);
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleBuffers) idle_.push_back(std::move(owned));
}

std::size_t FramePool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

Result<void> on_frame_arrived(FrameHandlerState& state, const x11::FrameView& frame) {
    const uint32_t W = frame.width, H = frame.height;
    if (W == 0 || H == 0) return ok_result();
    const CropBox box = crop_box(W, H, state.crop);
    const uint32_t bw = box.right - box.left, bh = box.bottom - box.top;
    const std::size_t row = std::size_t(bw) * 4;
    const uint8_t* src = frame.data + std::size_t(box.top) * frame.stride + std::size_t(box.left) * 4;
    Pixels pixels;
    // Needs all of these: without lent the memory is valid only during this call, and a smaller
    // box or padded rows would not be one tight block.
    if (frame.lent && bw == W && bh == H && frame.stride == row) {
        // The whole frame in tight rows, in memory the frame may keep: no copy at all.
        pixels = std::make_shared<const PixelBuffer>(src, row * bh, frame.lent);
    } else {
        auto bytes = state.pool->take(row * bh);
        // Equal stride and row length mean there are no gaps between rows, so a single call copies
        // the whole box.
        if (frame.stride == row) {
            copy_row_opaque(src, bytes->data(), bw * bh);
        } else {
            for (uint32_t y = 0; y < bh; ++y) copy_row_opaque(src + y * frame.stride, bytes->data() + y * row, bw);
        }
        // Read before bytes is moved from, since the order in which call arguments are evaluated
        // is not fixed.
        const uint8_t* data = bytes->data();
        pixels = std::make_shared<const PixelBuffer>(data, row * bh, std::move(bytes));
    }
    std::call_once(g_first_frame_once, [&] {
        const char* v = std::getenv("PARLOWIND_DEBUG");
        if (v != nullptr && std::strcmp(v, "1") == 0)
            status_linef("CAPTURE_FIRST_FRAME={}x{} bytes={}", bw, bh, pixels->size());
    });
    CapturedFrame f;
    f.captured_at = Clock::now();
    f.pixels = std::move(pixels);
    f.width = bw;
    f.height = bh;
    (void)state.frames.push(std::move(f));  // a released queue drops the frame
    return ok_result();
}

// With a 33 ms interval and a preview at 0, frames at 10 and 20 both return false and due_at stays
// 33; take_due at 33 then returns true. The constructor sets last_ a second back, so the first
// frame is not held up.
bool PreviewThrottle::on_frame(Instant now) {
    if (now - last_ >= every_) {
        last_ = now;
        pending_ = false;
        return true;
    }
    pending_ = true;
    return false;
}

std::optional<Instant> PreviewThrottle::due_at() const {
    if (!pending_) return std::nullopt;
    return last_ + every_;
}

bool PreviewThrottle::take_due(Instant now) {
    if (!pending_ || now - last_ < every_) return false;
    last_ = now;
    pending_ = false;
    return true;
}

void CaptureSession::stop() {
    // The capture thread is joined first, so the handler is no longer pushing when the queue
    // closes.
    if (capture) capture->stop();
    capture.reset();
    frames.close();
}

namespace {

Result<CaptureSession> start_once(const x11::Target& target, bool border_required, const CaptureConfig& config,
                                  uint32_t fps) {
    // Each session gets its own queue and pool, so frames left from an earlier session cannot turn
    // up in this one. The callback shares ownership of the state and keeps it alive for the
    // facility's thread.
    auto [tx, rx] = make_frame_queue();
    auto state = std::make_shared<FrameHandlerState>(FrameHandlerState{std::move(tx), config.crop});
    auto cap = x11::Capture::start(target, border_required, fps,
                                   [state](const x11::FrameView& f) { return on_frame_arrived(*state, f); });
    if (!cap) return Error{cap.error()};
    return CaptureSession{std::move(*cap), std::move(rx)};
}

}  // namespace

Result<CaptureSession> start_capture_session(const x11::Target& target, bool use_default_border,
                                             const CaptureConfig& config, uint32_t fps) {
    auto log = log_target("parlowind_host::media");
    if (use_default_border) {
        status_line("CAPTURE_BORDER=system (fallback)");
        return start_once(target, true, config, fps);
    }
    auto s = start_once(target, false, config, fps);
    if (s) {
        status_line("CAPTURE_BORDER=disabled");
        log->info("screen capture border disabled");
        return s;
    }
    status_linef("CAPTURE_BORDER=system ({})", s.error());
    log->warn("borderless capture unavailable ({}); using system default", s.error());
    // If this attempt fails too, the caller gets its error; the first one is only logged.
    return start_once(target, true, config, fps);
}

std::optional<x11::Target> find_target(bool is_window, uint32_t id) {
    // The kind is compared as well as the id, so a monitor and a window with equal ids are not
    // confused.
    for (auto& t : x11::list_targets())
        if (t.is_window == is_window && t.id == id) return t;
    return std::nullopt;
}

Result<void> run_capture(const CaptureConfig& config, Sender<CapturedFrame> frames, PreviewSender previews,
                         EventSender events, SharedBool stop, std::shared_ptr<EncoderControl> control) {
    const auto target = find_target(config.source_is_window, config.source_id);
    if (!target) return make_error("источник больше не доступен");

    PreviewThrottle throttle(kPreviewEvery, Clock::now());
    std::optional<CapturedFrame> last_frame;
    auto last_send = Clock::now();
    const char* border_env = std::getenv("PARLOWIND_CAPTURE_BORDER");
    bool use_default_border = border_env != nullptr && std::strcmp(border_env, "default") == 0;

    // A rate of 0 counts as 1. Relaxed loads are enough because the number stands alone and guards
    // no other data.
    auto session_fps = [&] { return std::max<uint32_t>(control->fps.load(std::memory_order_relaxed), 1); };
    auto send_preview = [&](std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
        const FrameSize p = preview_fit(width, height);
        std::call_once(g_preview_size_once, [&] { status_linef("PREVIEW_SIZE={}x{}", p.width, p.height); });
        auto img = std::make_shared<PreviewImage>();
        img->rgba = make_preview_rgba(pixels, width, height, p.width, p.height);
        img->width = p.width;
        img->height = p.height;
        (void)previews.try_send(PreviewPtr(std::move(img)));
    };

    // Each round runs one session. A session that fails to start ends the run with an error; one
    // that ends later leads to another round.
    while (!stop->load()) {
        const uint32_t fps = session_fps();
        auto session = start_capture_session(*target, use_default_border, config, fps);
        if (!session) return Error{session.error()};
        send_status(events, "Источник захвачен");

        bool fps_changed = false;
        while (!stop->load()) {
            // The facility's rate is fixed when it starts, so a new rate needs a new session.
            if (session_fps() != fps) {
                fps_changed = true;
                break;
            }
            // A frame the preview limit skipped is the newest one sent (last_frame).
            if (last_frame && throttle.take_due(Clock::now()))
                send_preview(*last_frame->pixels, last_frame->width, last_frame->height);
            auto wait = std::chrono::duration_cast<Clock::duration>(kFrameWait);
            // Wakes in time for a waiting preview: one due in 12 ms shortens the wait from 500 to
            // 12. The lower bound of zero covers a due time already past.
            if (const auto due = throttle.due_at()) wait = std::clamp<Clock::duration>(*due - Clock::now(), {}, wait);
            auto r = session->frames.recv_for(wait);
            if (r.status == RecvStatus::Ok) {
                CapturedFrame frame = std::move(*r.value);
                if (frame.width == 0 || frame.height == 0) continue;
                const uint32_t limit = std::max<uint32_t>(control->max_width.load(std::memory_order_relaxed), 2);
                const FrameSize size = encoder_size(frame.width, frame.height, limit);
                // Shares the buffer; only a size change allocates new pixels.
                Pixels pixels = frame.pixels;
                if (size.width != frame.width || size.height != frame.height)
                    pixels = std::make_shared<const PixelBuffer>(
                        scale_bgra(*frame.pixels, frame.width, frame.height, size.width, size.height));

                if (throttle.on_frame(Clock::now())) send_preview(*pixels, size.width, size.height);

                CapturedFrame out{frame.captured_at, std::move(pixels), size.width, size.height};
                // Kept at the encoder's size, so neither a repeat nor a late preview has to scale
                // again. The copy shares the pixels and holds their buffer until the next frame
                // replaces it.
                last_frame = out;
                last_send = Clock::now();
                (void)frames.send(std::move(out));  // the encoder may be gone: then it is dropped
            } else if (r.status == RecvStatus::Timeout) {
                // Looked at only when no frame came within the wait, so frames queued before the
                // end are handled first.
                if (session->capture->finished()) {
                    const auto exit = session->capture->exit().value_or(x11::Exit{});
                    std::string reason = exit.kind == x11::Exit::Kind::Exited    ? "capture thread exited"
                                         : exit.kind == x11::Exit::Kind::Panicked ? "capture thread panicked"
                                                                                  : exit.error;
                    status_linef("CAPTURE_EXIT={}", reason);
                    // From here on, later sessions use the default border. If the window or
                    // monitor has gone, the next start fails and that error ends the run.
                    if (!use_default_border) {
                        status_line("CAPTURE_BORDER=fallback-default");
                        use_default_border = true;
                    }
                    break;
                }
                // The elapsed time is checked because a wait shortened for a preview also ends as
                // a timeout.
                if (last_frame && Clock::now() - last_send >= kRepeatAfter) {
                    CapturedFrame again = *last_frame;
                    // A fresh time stamp, since the repeat stands for the screen as it is now.
                    again.captured_at = Clock::now();
                    last_send = Clock::now();
                    (void)frames.send(std::move(again));
                }
            } else {
                break;  // the handler let go of the queue
            }
        }
        // Runs however the inner loop was left, so the old facility thread has ended before the
        // next session starts.
        session->stop();
        if (stop->load()) break;
        if (fps_changed) send_status(events, "Частота кадров изменена");
    }
    return ok_result();
}

void capture_thread_main(CaptureConfig config, Sender<CapturedFrame> frames, PreviewSender previews,
                         EventSender events, SharedBool stop, std::shared_ptr<EncoderControl> control) {
    set_current_thread_name("parlowind-capture");
    // events is copied rather than moved, as it is needed again below to report the error.
    auto r = run_capture(config, std::move(frames), std::move(previews), events, std::move(stop), std::move(control));
    if (!r) (void)events.send(SessionEvent{SessionEvent::Error{"Захват остановлен: " + r.error()}});
}

}  // namespace parlowind::media
