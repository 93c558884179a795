// Prints figures and ratios for the video encoder's hot paths at 1920 x 1080:
//   BGRA -> I420: ours against libyuv's ARGBToI420 (same byte order);
//   OpenH264 against the ffmpeg libx264 process, ms per frame, on screen-like content
//   (a still desktop with a blinking caret and a small moving box) and on moving content
//   (the whole picture scrolls every frame);
//   the Annex-B access-unit reader in MB/s, against a plain copy of the same bytes.
// Usage: parlowind_encoder_bench [frames]   (default 60)

#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/ffmpeg_encoder.hpp"
#include "ffmpeg/process_posix.hpp"
#include "ffmpeg/stream_readers.hpp"
#include "media/encoder_thread.hpp"
#include "media/frame_queue.hpp"
#include "media/i420.hpp"
#include "media/openh264_encoder.hpp"
#include "media/simd.hpp"

using namespace parlowind;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t W = 1920, H = 1080;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A desktop-like picture: flat panels, text-like stripes.
Bytes desktop() {
    Bytes px(std::size_t{W} * H * 4);
    std::mt19937 rng(1);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t* p = &px[(std::size_t{y} * W + x) * 4];
            bool panel = x > 200 && x < 1700 && y > 100 && y < 1000;
            bool text = panel && (y % 18) < 11 && (x % 9) < 6 && ((x / 9 + y / 18) % 7) != 0;
            uint8_t v = text ? 30 : panel ? 245 : 60;
            p[0] = panel ? v : 120;
            p[1] = panel ? v : 80;
            p[2] = v;
            p[3] = 255;
        }
    return px;
}

Bytes screen_frame(const Bytes& base, int i) {
    Bytes px = base;
    uint32_t bx = 300 + static_cast<uint32_t>(i * 7) % 1200, by = 500;
    for (uint32_t y = by; y < by + 40; ++y)
        for (uint32_t x = bx; x < bx + 60; ++x) std::memset(&px[(std::size_t{y} * W + x) * 4], 200, 3);
    if (i % 2)
        for (uint32_t y = 300; y < 318; ++y) std::memset(&px[(std::size_t{y} * W + 800) * 4], 0, 8);
    return px;
}

Bytes moving_frame(const Bytes& base, int i) {
    Bytes px(base.size());
    std::size_t shift = (static_cast<std::size_t>(i) * 8 % H) * W * 4;
    std::memcpy(px.data(), base.data() + shift, base.size() - shift);
    std::memcpy(px.data() + base.size() - shift, base.data(), shift);
    for (uint32_t y = 0; y < H; y += 3) px[(std::size_t{y} * W + (y * 13 + i * 31) % W) * 4] ^= 0xFF;  // noise
    return px;
}

double bench_i420_ours(const Bytes& px, int rounds, media::SimdPath path) {
    Bytes out(std::size_t{W} * H * 3 / 2);
    media::bgra_to_i420_into(px, W, H, out.data(), path);  // warm up
    auto t = Clock::now();
    for (int r = 0; r < rounds; ++r) media::bgra_to_i420_into(px, W, H, out.data(), path);
    return ms_since(t) / rounds;
}

double bench_i420_libyuv(const Bytes& px, int rounds) {
    Bytes out(std::size_t{W} * H * 3 / 2);
    uint8_t* y = out.data();
    uint8_t* u = y + std::size_t{W} * H;
    uint8_t* v = u + std::size_t{W / 2} * (H / 2);
    auto t = Clock::now();
    for (int r = 0; r < rounds; ++r) libyuv::ARGBToI420(px.data(), W * 4, y, W, u, W / 2, v, W / 2, W, H);
    return ms_since(t) / rounds;
}

// ms per frame spent in the encode call (conversion excluded, as the encoder thread times it).
double bench_openh264(const std::vector<Bytes>& frames, std::size_t* bytes_out) {
    auto enc = media::OpenH264Encoder::create(8000, 30);
    if (!enc) return -1;
    double total = 0;
    *bytes_out = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto i420 = media::bgra_to_i420(frames[i], W, H);
        auto t = Clock::now();
        auto out = (*enc)->encode(i420, W, H, static_cast<int64_t>(i * 33));
        total += ms_since(t);
        if (!out) return -1;
        *bytes_out += out->size();
        if (!out->empty() && i > 0 && i < 4) {
            int slices = 0;
            for (std::size_t k = 0; k + 4 < out->size(); ++k)
                if ((*out)[k] == 0 && (*out)[k + 1] == 0 && (*out)[k + 2] == 1 && (((*out)[k + 3] & 0x1F) == 1 || ((*out)[k + 3] & 0x1F) == 5))
                    ++slices;
            std::printf("OpenH264 slices in a picture: %d\n", slices);
        }
    }
    return total / frames.size();
}

// ms per frame through the whole ffmpeg path: writing BGRA to the pipe until the last
// picture has been read back.
double bench_ffmpeg(const std::vector<Bytes>& frames, std::size_t* bytes_out, std::string* label) {
    ffmpeg::FfmpegOptions opts;
    opts.env = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "PARLOWIND_ENCODER") return std::string("libx264");
        return ffmpeg::process_env(name);
    };
    auto enc = ffmpeg::open_ffmpeg_encoder(W, H, 30, 8000, false, opts);
    if (!enc) {
        std::printf("ffmpeg: %s\n", enc.error().c_str());
        return -1;
    }
    *label = (*enc)->label;
    *bytes_out = 0;
    auto t = Clock::now();
    for (const auto& f : frames) {
        if (auto r = ffmpeg::submit_frame(**enc, f, Clock::now()); !r) {
            std::printf("ffmpeg: %s\n", r.error().c_str());
            return -1;
        }
    }
    (*enc)->stdin_fd.reset();
    std::size_t units = 0;
    while (auto u = (*enc)->units.recv()) {
        *bytes_out += u->data.size();
        ++units;
    }
    double ms = ms_since(t);
    if (units != frames.size()) std::printf("ffmpeg: %zu pictures for %zu frames\n", units, frames.size());
    return ms / frames.size();
}

// Capture instant to encoded picture through the encoder thread, frames offered at 30 a
// second through the same queues as in the pipeline: p50 and p95 in ms. `env` picks the
// encoder. `encode_p50` receives the median of the pictures' own encode times.
std::pair<double, double> bench_latency(const std::vector<Bytes>& frames, bool use_ffmpeg, std::string* label,
                                        double* encode_p50) {
    media::EncoderOptions options;
    options.ffmpeg.env = [use_ffmpeg](const char* name) -> std::optional<std::string> {
        const std::string n = name;
        if (n == "PARLOWIND_DISABLE_FFMPEG") return use_ffmpeg ? std::nullopt : std::optional<std::string>("1");
        if (n == "PARLOWIND_ENCODER") return std::string("libx264");
        return ffmpeg::process_env(name);
    };
    auto control = std::make_shared<EncoderControl>();
    control->target_kbps = 8000;
    control->current_kbps = 8000;
    control->fps = 30;
    auto keyframe = std::make_shared<std::atomic<bool>>(true);
    auto [ftx, frx] = make_channel<media::CapturedFrame>(1);
    auto [otx, orx] = make_channel<media::EncodedVideoFrame>(1000);
    auto [etx, erx] = make_channel<SessionEvent>();
    std::thread encoder([&, frx = std::move(frx), otx = std::move(otx), etx = std::move(etx)]() mutable {
        (void)media::run_encoder_with(std::move(frx), std::move(otx), std::move(etx), keyframe, control, options);
    });
    std::vector<double> latencies, encode_ms;
    auto take = [&](std::optional<media::EncodedVideoFrame> f) {
        if (f && !f->data.empty()) {
            latencies.push_back(ms_since(f->captured_at));
            encode_ms.push_back(f->encode_ms);
        }
    };
    const auto interval = std::chrono::microseconds(33333);
    auto next = Clock::now();
    std::vector<media::Pixels> pixels;
    for (const auto& f : frames) pixels.push_back(std::make_shared<const media::PixelBuffer>(f));
    // Frames reach the encoder as in the pipeline: the frame handler's queue keeps the newest
    // two, and a capture thread hands them on, waiting while the encoder's slot is full. (A
    // stall of the encoder then costs the frames it makes stale, not a growing backlog.)
    auto [qtx, qrx] = media::make_frame_queue();
    std::thread capture([qrx = std::move(qrx), ftx = std::move(ftx)]() mutable {
        for (;;) {
            auto r = qrx.recv_for(std::chrono::seconds(1));
            if (r.status == RecvStatus::Closed) break;
            if (r.status == RecvStatus::Ok) (void)ftx.send(std::move(*r.value));
        }
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
        while (Clock::now() < next) take(orx.recv_for(next - Clock::now()).value);
        next += interval;
        (void)qtx.push(media::CapturedFrame{Clock::now(), pixels[i], W, H});
    }
    qtx = media::FrameQueueSender();
    capture.join();
    encoder.join();
    while (auto f = orx.try_recv().value) take(std::move(f));
    while (auto e = erx.try_recv().value)
        if (auto st = e->get<SessionEvent::Status>()) *label = st->text;
    if (latencies.size() < 3) return {-1, -1};
    latencies.erase(latencies.begin());  // the first picture also pays for building the encoder
    encode_ms.erase(encode_ms.begin());
    std::sort(encode_ms.begin(), encode_ms.end());
    *encode_p50 = encode_ms[encode_ms.size() / 2];
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100]};
}

// Reader throughput over a synthetic stream of 1080p-sized pictures fed in 32 KiB reads.
double bench_reader(std::size_t total_mb, double* copy_mbps) {
    Bytes stream;
    std::mt19937 rng(3);
    while (stream.size() < total_mb << 20) {
        std::size_t size = 2000 + rng() % 60000;
        Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
        stream.insert(stream.end(), aud.begin(), aud.end());
        stream.insert(stream.end(), {0, 0, 0, 1, 0x41, 0x80});
        for (std::size_t i = 0; i < size; ++i) stream.push_back(static_cast<uint8_t>(rng() | 0x10));
    }
    stream.insert(stream.end(), {0, 0, 0, 1, 0x09, 0xF0});
    auto [tx, rx] = make_channel<ffmpeg::EncodedUnit>(0);
    ffmpeg::UnitOutput out{std::move(tx), std::make_shared<ffmpeg::PendingInstants>()};
    ffmpeg::AnnexbState st;
    auto t = Clock::now();
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 32768) {
        st.append(std::span<const uint8_t>(stream).subspan(pos, std::min<std::size_t>(32768, stream.size() - pos)));
        ffmpeg::collect_access_units(st, out);
        while (rx.try_recv().status == RecvStatus::Ok) ++units;
    }
    double s = ms_since(t) / 1000;
    Bytes copy(stream.size());
    auto tc = Clock::now();
    for (std::size_t pos = 0; pos < stream.size(); pos += 32768)
        std::memcpy(copy.data() + pos, stream.data() + pos, std::min<std::size_t>(32768, stream.size() - pos));
    double sc = std::max(ms_since(tc) / 1000, 1e-9);
    *copy_mbps = stream.size() / 1e6 / sc;
    if (units == 0) return -1;
    return stream.size() / 1e6 / s;
}

}  // namespace

int main(int argc, char** argv) {
    int frames_n = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
    Bytes base = desktop();

    // Rounds of libyuv and each of our paths one after the other; each side's best round is its
    // cost with the least interference from the rest of the machine (a round is only 10 calls,
    // so that many rounds find a quiet moment).
    const auto paths = media::available_simd_paths();
    double yuv = 1e9;
    std::vector<double> ours(paths.size(), 1e9);
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        yuv = std::min(yuv, bench_i420_libyuv(base, 10));
        for (std::size_t k = 0; k < paths.size(); ++k) ours[k] = std::min(ours[k], bench_i420_ours(base, 10, paths[k]));
    }
    for (std::size_t k = 0; k < paths.size(); ++k) {
        std::printf("BGRA->I420 1080p (best of %d rounds): ours (%s) %.3f ms, libyuv %.3f ms, ours/libyuv %.2fx%s\n",
                    kRounds, media::simd_path_name(paths[k]), ours[k], yuv, ours[k] / yuv,
                    paths[k] == media::best_simd_path() ? " (the path in use; target at most 1.2)" : "");
    }

    for (int kind = 0; kind < 2; ++kind) {
        std::vector<Bytes> frames;
        for (int i = 0; i < frames_n; ++i) frames.push_back(kind == 0 ? screen_frame(base, i) : moving_frame(base, i));
        std::size_t oh_bytes = 0, ff_bytes = 0;
        std::string label;
        double oh = bench_openh264(frames, &oh_bytes);
        double ff = bench_ffmpeg(frames, &ff_bytes, &label);
        const char* name = kind == 0 ? "screen-like" : "moving";
        std::printf("%s 1080p, %d frames: OpenH264 %.2f ms/frame (%zu KB), ffmpeg %s %.2f ms/frame (%zu KB), "
                    "OpenH264/ffmpeg %.2fx\n",
                    name, frames_n, oh, oh_bytes / 1024, label.c_str(), ff, ff_bytes / 1024, ff > 0 ? oh / ff : 0.0);
        for (bool use_ffmpeg : {false, true}) {
            std::string status;
            double encode_p50 = 0;
            const auto [p50, p95] = bench_latency(frames, use_ffmpeg, &status, &encode_p50);
            std::printf("%s 1080p30 capture->encoded through the encoder thread (%s): p50 %.1f ms, p95 %.1f ms, "
                        "p50/10 ms target %.2f; the pictures' own encode_ms p50 %.1f ms\n",
                        name, status.c_str(), p50, p95, p50 / 10.0, encode_p50);
        }
    }

    double copy_mbps = 0;
    double reader = bench_reader(256, &copy_mbps);
    std::printf("access-unit reader: %.0f MB/s, plain copy %.0f MB/s, reader/copy %.3fx, "
                "reader/(50 Mbit/s stream) %.0fx\n",
                reader, copy_mbps, reader / copy_mbps, reader / (50.0 / 8));
    return 0;
}
