#include "media/encoder_thread.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "media/i420.hpp"
#include "media/openh264_encoder.hpp"
#include "media/scale.hpp"

namespace parlowind::media {

namespace {

auto logger() { return log_target("parlowind_host::media"); }

uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

}  // namespace

EncoderRequest read_encoder_request(const EncoderControl& control) {
    EncoderRequest r;
    r.adaptive = control.adaptive.load(std::memory_order_relaxed);
    uint32_t kbps = r.adaptive ? control.current_kbps.load(std::memory_order_relaxed)
                               : control.target_kbps.load(std::memory_order_relaxed);
    r.kbps = std::max<uint32_t>(kbps, 500);
    r.fps = std::max<uint32_t>(control.fps.load(std::memory_order_relaxed), 1);
    r.av1 = control.av1.load(std::memory_order_relaxed);
    return r;
}

bool params_changed(const EncoderRequest& request, const BuildParams& built) {
    bool bitrate_changed;
    if (request.adaptive) {
        uint64_t diff = request.kbps > built.kbps ? request.kbps - built.kbps : built.kbps - request.kbps;
        bitrate_changed = diff * 100 >= uint64_t{std::max<uint32_t>(built.kbps, 1)} * 20;
    } else {
        bitrate_changed = request.kbps != built.kbps;
    }
    return bitrate_changed || request.fps != built.fps || request.av1 != built.av1;
}

void EncoderStats::update(std::size_t picture_bytes, Instant now) {
    if (!window_start) window_start = now;
    ++count;
    bytes += picture_bytes;
    double t = std::chrono::duration<double>(now - *window_start).count();
    if (t < 0.3) return;
    fps = clamp_u32(std::round(static_cast<double>(count) / t));
    kbps = clamp_u32(std::trunc(static_cast<double>(bytes) * 8.0 / t / 1000.0));
    if (t >= 1.0) {
        count = 0;
        bytes = 0;
        window_start = now;
    }
}

Result<void> run_encoder(Receiver<CapturedFrame> frames, EncodedVideoSender out, EventSender events,
                         SharedBool keyframe_request, std::shared_ptr<EncoderControl> control) {
    return run_encoder_with(std::move(frames), std::move(out), std::move(events), std::move(keyframe_request),
                            std::move(control), EncoderOptions{});
}

namespace {

class EncoderThread {
public:
    EncoderThread(Receiver<CapturedFrame>& frames, EncodedVideoSender& out, EventSender& events,
                  const EncoderOptions& options)
        : frames_(frames), out_(out), events_(events), options_(options) {}

    // The next frame. While ffmpeg runs, its pictures are handed on the moment its reader
    // delivers them, also while no frame comes (a still screen sends one every 500 ms).
    std::optional<CapturedFrame> next_frame(SharedBool& keyframe_request) {
        if (lookahead_) {
            auto f = std::move(lookahead_);
            lookahead_.reset();
            return f;
        }
        if (!ff_) return frames_.recv();
        for (;;) {
            take_pictures(keyframe_request);
            auto r = frames_.try_recv();
            if (r.status == RecvStatus::Ok) return std::move(r.value);
            if (r.status == RecvStatus::Closed) return std::nullopt;
            wake_.wait();
        }
    }

    // Watched while a write to ffmpeg waits: true once the frame channel has closed, that is
    // once the pipeline has ended. A frame that arrives meanwhile replaces any older one kept
    // for the next turn (a newer picture of the screen makes an older one moot).
    bool pipeline_ended() {
        auto r = frames_.try_recv();
        if (r.status == RecvStatus::Ok) {
            if (lookahead_) ++stats_.dropped;
            lookahead_ = std::move(r.value);
            return false;
        }
        if (r.status == RecvStatus::Closed) ended_ = true;
        return ended_;
    }

    Result<void> run(SharedBool& keyframe_request, EncoderControl& control);

    const EncoderStats& stats() const { return stats_; }

private:
    void announce() {
        const char* codec = built_.av1 ? "AV1" : "H264";
        status_linef("ENCODER={} {}x{} {}fps {}kbps {}", label_, out_width_, out_height_, built_.fps, built_.kbps,
                     codec);
        events_.send(SessionEvent{SessionEvent::Status{fmt::format("Кодирование: {} · {}×{} · {} FPS · {} Мбит/с",
                                                                   label_, out_width_, out_height_, built_.fps,
                                                                   built_.kbps / 1000)}});
    }

    // The session never waits for us: a full channel drops the picture. A key frame that is
    // dropped (the first of a new encoder, or one the viewer asked for) is asked for again,
    // or the viewer's decoder would wait for the next periodic one with a broken picture.
    void offer(EncodedVideoFrame frame, SharedBool& keyframe_request) {
        if (out_.try_send(std::move(frame))) {
            key_owed_ = false;
        } else if (key_owed_) {
            keyframe_request->store(true);
        }
    }

    // Offers every picture ffmpeg's reader has delivered so far, in order.
    void take_pictures(SharedBool& keyframe_request) {
        for (;;) {
            auto unit = ff_->units.try_recv();
            if (unit.status != RecvStatus::Ok) break;
            stats_.update(unit.value->data.size(), Clock::now());
            offer(EncodedVideoFrame{std::move(unit.value->data), unit.value->captured_at, ff_->width, ff_->height,
                                    unit.value->encode_ms, stats_.fps, stats_.kbps, built_.av1},
                  keyframe_request);
        }
    }

    Receiver<CapturedFrame>& frames_;
    EncodedVideoSender& out_;
    EventSender& events_;
    const EncoderOptions& options_;
    std::optional<CapturedFrame> lookahead_;
    ThreadWake wake_;  // rung by the frame channel and by the current ffmpeg's unit channel
    bool ended_ = false;
    bool key_owed_ = false;  // the next picture offered is a key frame the viewer still needs

    std::unique_ptr<ffmpeg::FfmpegEncoder> ff_;
    std::unique_ptr<OpenH264Encoder> oh_;
    Instant oh_epoch_{};
    // The picture handed to OpenH264, rewritten in place for every frame: the library copies it
    // during the call, and a fresh buffer would cost a clear of 3 MB a frame at 1080p.
    std::vector<uint8_t> i420_;
    std::string label_;
    BuildParams built_;
    uint32_t out_width_ = 0, out_height_ = 0;  // what the backend encodes
    EncoderStats stats_;
};

Result<void> EncoderThread::run(SharedBool& keyframe_request, EncoderControl& control) {
    frames_.watch(wake_);
    while (auto next = next_frame(keyframe_request)) {
        const CapturedFrame& frame = *next;
        if (!frame.pixels || frame.pixels->size() < std::size_t{frame.width} * frame.height * 4 || frame.width < 2 ||
            frame.height < 2)
            continue;
        bool kreq = keyframe_request->exchange(false);
        if (kreq) key_owed_ = true;
        EncoderRequest req = read_encoder_request(control);
        bool changed = params_changed(req, built_);
        bool same_size = frame.width == built_.width && frame.height == built_.height;

        if (ff_ && !(same_size && !changed && !kreq)) ff_.reset();
        if (oh_ && !(same_size && !changed)) oh_.reset();

        if (!ff_ && !oh_) {
            built_.width = frame.width;
            built_.height = frame.height;
            built_.kbps = req.kbps;
            built_.fps = req.fps;
            auto opened = ffmpeg::open_ffmpeg_encoder(frame.width, frame.height, req.fps, req.kbps, req.av1,
                                                      options_.ffmpeg);
            if (opened) {
                ff_ = std::move(opened.value());
                ff_->units.watch(wake_);
                label_ = ff_->label;
                built_.av1 = req.av1;
                out_width_ = frame.width;
                out_height_ = frame.height;
            } else {
                logger()->warn("ffmpeg unavailable: {}", opened.error());
                label_ = "OpenH264";
                if (req.av1) {
                    control.av1.store(false, std::memory_order_relaxed);
                    events_.send(SessionEvent{SessionEvent::Error{"AV1 недоступен: нужен ffmpeg с NVENC"}});
                }
                auto created = OpenH264Encoder::create(req.kbps, req.fps);
                if (!created) return make_error(created.error());
                oh_ = std::move(created.value());
                oh_epoch_ = frame.captured_at;
                built_.av1 = false;
                PictureSize fit = openh264_fit(frame.width, frame.height);
                out_width_ = fit.width;
                out_height_ = fit.height;
            }
            key_owed_ = true;  // a new encoder starts with a key frame
            announce();
        }

        if (ff_) {
            ffmpeg::WriteLimits limits{options_.write_timeout, [this] { return pipeline_ended(); }};
            auto written = ffmpeg::submit_frame(*ff_, *frame.pixels, frame.captured_at, limits);
            if (!written) {
                ff_.reset();
                if (ended_) break;  // the broadcast is over: nothing left to encode
                logger()->warn("ffmpeg stopped: {}", written.error());
                continue;
            }
            take_pictures(keyframe_request);
        } else {
            if (kreq) oh_->force_intra();
            // Frames beyond what the library takes are shrunk to fit rather than refused.
            i420_.resize(std::size_t{out_width_} * out_height_ * 3 / 2);
            if (out_width_ != frame.width || out_height_ != frame.height) {
                auto scaled = scale_bgra(*frame.pixels, frame.width, frame.height, out_width_, out_height_);
                bgra_to_i420_into(scaled, out_width_, out_height_, i420_.data());
            } else {
                bgra_to_i420_into(*frame.pixels, frame.width, frame.height, i420_.data());
            }
            auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(frame.captured_at - oh_epoch_).count();
            auto start = Clock::now();
            auto encoded = oh_->encode(i420_, out_width_, out_height_, ts);
            float encode_ms = std::chrono::duration<float, std::milli>(Clock::now() - start).count();
            if (!encoded) {
                events_.send(SessionEvent{SessionEvent::Error{fmt::format("Ошибка энкодера: {}", encoded.error())}});
                return ok_result();
            }
            stats_.update(encoded->size(), Clock::now());
            offer(EncodedVideoFrame{std::move(encoded.value()), frame.captured_at, out_width_, out_height_,
                                    encode_ms, stats_.fps, stats_.kbps, false},
                  keyframe_request);
        }
    }
    return ok_result();
}

}  // namespace

Result<void> run_encoder_with(Receiver<CapturedFrame> frames, EncodedVideoSender out, EventSender events,
                              SharedBool keyframe_request, std::shared_ptr<EncoderControl> control,
                              const EncoderOptions& options) {
    EncoderThread thread(frames, out, events, options);
    auto result = thread.run(keyframe_request, *control);
    if (thread.stats().dropped > 0)
        logger()->info("{} frames dropped while ffmpeg's input was full", thread.stats().dropped);
    if (options.final_stats) *options.final_stats = thread.stats();
    return result;
}

}  // namespace parlowind::media
