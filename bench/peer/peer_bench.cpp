// The viewer peer's costs on this machine: the send path's share of one core while it carries
// 1080p30 H.264 at about 5 Mbit/s and 20 ms Opus packets to a loopback viewer, and the time
// from the applied answer to the connected state.
//
// The viewer runs in the same process without decoding, so the CPU share includes its SRTP
// and RTP reception: an upper bound for the sender alone.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "answerer.hpp"
#include "media/annexb.hpp"
#include "media/openh264_encoder.hpp"
#include "rtc/viewer_peer.hpp"

using namespace parlowind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Runtime = testing::AsioThread;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Session {
    std::pair<Sender<nlohmann::json>, Receiver<nlohmann::json>> signal = make_channel<nlohmann::json>();
    std::pair<Sender<SessionEvent>, Receiver<SessionEvent>> events = make_channel<SessionEvent>();
    rtc::ViewerPeer peer;
    std::unique_ptr<testing::AnsweringPeer> viewer;

    void relay(Runtime& rt) {
        while (auto m = signal.second.try_recv().value) {
            rtc::IceCandidateInit c{(*m)["candidate"].get<std::string>(), std::nullopt,
                                    (*m)["sdp_mline_index"].get<uint16_t>()};
            viewer->add_candidate(c);
        }
        for (const auto& c : viewer->take_candidates()) (void)rt.run(peer.peer->add_ice_candidate(c));
        while (events.second.try_recv().value) {
        }
    }
};

// Builds, answers and connects; returns the time from the applied answer to "connected".
std::optional<double> connect(Runtime& rt, Session& s) {
    auto built = rt.run(rtc::build_peer({}, s.signal.first, s.events.first, make_flag(false), 30, false));
    if (!built) {
        std::fprintf(stderr, "build_peer: %s\n", built.error().c_str());
        return std::nullopt;
    }
    s.peer = std::move(*built);
    s.viewer = std::make_unique<testing::AnsweringPeer>(false);
    auto answer = s.viewer->answer(*s.peer.peer->local_description());
    if (!answer) return std::nullopt;
    s.relay(rt);
    auto parsed = rtc::parse_answer(*answer);
    if (!parsed) return std::nullopt;
    auto applied = rt.run(s.peer.peer->set_remote_description(*parsed));
    if (!applied) return std::nullopt;
    auto t0 = Clock::now();
    while (s.peer.peer->connection_state() != rtc::PeerConnectionState::Connected) {
        if (Clock::now() - t0 > 30s) return std::nullopt;
        s.relay(rt);
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<uint8_t> picture(uint32_t w, uint32_t h, int n) {
    std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out[size_t(y) * w + x] = uint8_t(((x ^ y) + n * 3 + (x * y >> 7)) & 0xff);
    std::fill(out.begin() + long(w) * h, out.end(), uint8_t(128 + (n % 32)));
    return out;
}

}  // namespace

int main() {
    Runtime rt;

    // Answer to connected, a few times.
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        Session s;
        if (auto t = connect(rt, s)) times.push_back(*t);
        if (s.peer.peer) rt.run(s.peer.peer->close());
    }
    if (times.empty()) {
        std::fprintf(stderr, "no connection on loopback\n");
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("answer -> connected on loopback: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs)\n",
                times[times.size() / 2], times.front(), times.back(), times.size());

    // 1080p30 at 5 Mbit/s: a real key frame from OpenH264 every 10 s, and in between slices
    // of the size a 5 Mbit/s stream has (the payloader does not look inside them; the viewer
    // here does not decode).
    auto encoder = media::OpenH264Encoder::create(5000, 30);
    if (!encoder) {
        std::fprintf(stderr, "OpenH264: %s\n", encoder.error().c_str());
        return 1;
    }
    auto key = (*encoder)->encode(picture(1920, 1080, 0), 1920, 1080, 0);
    if (!key || key->empty()) {
        std::fprintf(stderr, "OpenH264 gave no key frame\n");
        return 1;
    }
    const size_t frame_bytes = 5'000'000 / 8 / 30;
    std::vector<uint8_t> inter = {0, 0, 0, 1, 0x41, 0x9a};
    inter.resize(frame_bytes, 0x5a);
    std::vector<std::vector<uint8_t>> units(300, inter);
    units[0] = *key;
    size_t bytes = 0;
    for (const auto& u : units) bytes += u.size();
    double mbps = double(bytes) * 8 * 30 / double(units.size()) / 1e6;

    Session s;
    if (!connect(rt, s)) {
        std::fprintf(stderr, "no connection on loopback\n");
        return 1;
    }
    std::vector<uint8_t> opus(160, 0x5a);
    opus[0] = 0xfc;
    const auto run_for = 10s;
    auto start = Clock::now();
    double cpu0 = cpu_seconds();
    auto next_video = start;
    auto next_audio = start;
    size_t frame = 0;
    while (Clock::now() - start < run_for) {
        auto now = Clock::now();
        if (now >= next_video) {
            const auto& au = units[frame++ % units.size()];
            auto nals = media::split_annexb_nals(au);
            for (size_t i = 0; i < nals.size(); ++i) {
                auto d = i + 1 == nals.size() ? std::chrono::nanoseconds(33'333'333) : 0ns;
                (void)s.peer.video_track->write_sample(nals[i], now, d);
            }
            next_video += 33'333'333ns;
        }
        if (now >= next_audio) {
            (void)s.peer.audio_track->write_sample(opus, now, 20ms);
            next_audio += 20ms;
        }
        std::this_thread::sleep_until(std::min(next_video, next_audio));
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu0;
    std::printf("send path, 1080p30 H.264 at %.1f Mbit/s + Opus, %zu frames in %.1f s: %.1f%% of one core "
                "(includes the loopback viewer's reception)\n",
                mbps, frame, wall, 100.0 * cpu / wall);
    auto stats = rt.run(s.peer.peer->get_stats());
    for (const auto& o : stats.outbound) {
        if (o.ssrc == s.peer.video_ssrc) {
            std::printf("video packets sent %llu, bytes %llu (%.1f Mbit/s on the wire)\n",
                        (unsigned long long)o.packets_sent, (unsigned long long)o.bytes_sent,
                        double(o.bytes_sent) * 8 / wall / 1e6);
        }
    }
    rt.run(s.peer.peer->close());
    return 0;
}
