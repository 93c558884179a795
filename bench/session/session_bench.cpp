// Prints what the session loop's wait costs per video frame and per audio packet: producers
// on their own threads feed an encoded-video channel (capacity 2, 30 fps worth of 4-NAL access
// units) and an unbounded audio channel, while one coroutine on a strand waits on them with
// the fair six-way select (commands, socket reads, outgoing candidates, video, audio, tick),
// splits each access unit into NAL units and copies each unit once, as the loop does before a
// sample write. The baseline is the same work taken with blocking receives on one thread.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio_types.hpp"
#include "common/select.hpp"
#include "media/annexb.hpp"
#include "media/media_types.hpp"
#include "offer_latency.hpp"
#include "rtc/session_types.hpp"
#include "signaling/signaling_socket.hpp"

using namespace parlowind;
using Clock = std::chrono::steady_clock;

namespace {

// Both consumers run until they have counted this many items, and the producers send exactly as
// many, so the two sides must keep using the same constants. Nothing paces the sending: 20000
// frames stand for about 667 s of video at 30 fps, 40000 packets for 800 s of audio at 50 a
// second.
constexpr int kFrames = 20000;
constexpr int kPackets = 40000;

// Builds one Annex B access unit: each unit gets a 4-byte start code, then its payload, so the
// total is 4 * 4 + 12 + 6 + 18000 + 900 = 18934 bytes. The filler must not be zero, or the payload
// could contain a start code and be split into more units.
std::vector<uint8_t> access_unit() {
    std::vector<uint8_t> au;
    const std::size_t sizes[] = {12, 6, 18000, 900};  // SPS, PPS, two slices
    for (auto size : sizes) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), size, 0x42);
    }
    return au;
}

// The returned sizes end up in the printed byte count, which lets the two runs be checked for
// having done equal work.
std::size_t handle_frame(const media::EncodedVideoFrame& f) {
    std::size_t copied = 0;
    for (auto nal : media::split_annexb_nals(f.data)) {
        std::vector<uint8_t> sample(nal.begin(), nal.end());  // the loop's one copy per sample
        copied += sample.size();
    }
    return copied;
}

std::size_t handle_packet(const audio::EncodedAudioPacket& p) {
    std::vector<uint8_t> sample(p.data.begin(), p.data.end());
    return sample.size();
}

// Takes both senders over, so each one lives in its producer's thread. The call returns only when
// everything has been sent, so a consumer must already be running.
void produce(Sender<media::EncodedVideoFrame> video, Sender<audio::EncodedAudioPacket> audio) {
    const auto au = access_unit();
    // The access unit is captured by reference; the join below keeps it alive for as long as this
    // thread uses it.
    std::thread v([&, video = std::move(video)]() mutable {
        // The consumers count up to kFrames, so they rely on send not dropping a frame while the
        // two-slot channel is full.
        for (int i = 0; i < kFrames; ++i) video.send(media::EncodedVideoFrame{au, Clock::now(), 1280, 720, 4, 30, 5000});
    });
    std::thread a([audio = std::move(audio)]() mutable {
        for (int i = 0; i < kPackets; ++i) audio.send(audio::EncodedAudioPacket{std::vector<uint8_t>(160, 7), 0, {}});
    });
    v.join();
    a.join();
}

double run_select() {
    auto [vtx, vrx] = make_channel<media::EncodedVideoFrame>(2);
    auto [atx, arx] = make_channel<audio::EncodedAudioPacket>();
    // Nothing is sent on this channel or the next two. They are there so that the wait has as many
    // sources to look at as in a session.
    auto [ctx, crx] = make_channel<SessionCommand>();
    auto [rtx, rrx] = make_channel<signaling::SignalRead>();
    auto [otx, orx] = make_channel<nlohmann::json>();
    boost::asio::thread_pool pool(2);
    std::atomic<bool> done{false};
    std::size_t bytes = 0;
    auto start = Clock::now();
    boost::asio::co_spawn(
        boost::asio::make_strand(pool),
        [&]() -> boost::asio::awaitable<void> {
            // The coroutine's own executor is the strand, so the select works there although the
            // pool has two threads.
            FairSelect select(co_await boost::asio::this_coro::executor);
            select.watch(crx);
            select.watch(rrx);
            select.watch(orx);
            select.watch(vrx);
            select.watch(arx);
            TickSchedule ticks(Clock::now(), std::chrono::seconds(1));
            int frames = 0, packets = 0;
            // Both counts have to be reached. Were a single item lost, the loop would go on and
            // pool.join() would not return.
            while (frames < kFrames || packets < kPackets) {
                co_await select.next(
                    6,
                    [&](std::size_t b) {
                        // The numbers follow the order of the watch calls above, with the tick as
                        // the sixth branch. A branch returns true only if it took something.
                        switch (b) {
                            case 0: return crx.try_recv().status == RecvStatus::Ok;
                            case 1: return rrx.try_recv().status == RecvStatus::Ok;
                            case 2: return orx.try_recv().status == RecvStatus::Ok;
                            case 3: {
                                auto r = vrx.try_recv();
                                if (r.status != RecvStatus::Ok) return false;
                                bytes += handle_frame(*r.value);
                                ++frames;
                                return true;
                            }
                            case 4: {
                                auto r = arx.try_recv();
                                if (r.status != RecvStatus::Ok) return false;
                                bytes += handle_packet(*r.value);
                                ++packets;
                                return true;
                            }
                            default: return ticks.take(Clock::now());
                        }
                    },
                    ticks.next());
            }
            done = true;
        },
        boost::asio::detached);
    produce(std::move(vtx), std::move(atx));
    // The coroutine holds the channels and the byte count by reference. Joining waits for it to
    // finish, so the count can be read without a lock and the locals outlive it.
    pool.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("select:   %d frames + %d packets in %.3f s (%zu bytes copied)\n", kFrames, kPackets, seconds, bytes);
    return seconds;
}

double run_blocking() {
    auto [vtx, vrx] = make_channel<media::EncodedVideoFrame>(2);
    auto [atx, arx] = make_channel<audio::EncodedAudioPacket>();
    std::size_t bytes = 0;
    auto start = Clock::now();
    std::thread consumer([&] {
        int frames = 0, packets = 0;
        while (frames < kFrames || packets < kPackets) {
            // Video is tried first; audio is looked at only when no frame is waiting, and the
            // thread yields when both are empty.
            if (auto r = vrx.try_recv(); r.status == RecvStatus::Ok) {
                bytes += handle_frame(*r.value);
                ++frames;
            } else if (auto p = arx.try_recv(); p.status == RecvStatus::Ok) {
                bytes += handle_packet(*p.value);
                ++packets;
            } else {
                std::this_thread::yield();
            }
        }
    });
    produce(std::move(vtx), std::move(atx));
    consumer.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("spinning: %d frames + %d packets in %.3f s (%zu bytes copied)\n", kFrames, kPackets, seconds, bytes);
    return seconds;
}

}  // namespace

int main() {
    double baseline = run_blocking();
    double select = run_select();
    // The time covers the whole run, including the producers' work. If the select run took 0.6 s,
    // its 60000 items would cost 10 us each; at 30 + 50 = 80 items a second that is 800 us, or
    // 0.08 % of a core.
    double per_item_us = select * 1e6 / (kFrames + kPackets);
    std::printf("per item (frame or packet) through the wait: %.2f us\n", per_item_us);
    std::printf("at 30 fps video + 50 packets/s audio: %.4f %% of one core\n", per_item_us * 80 / 1e6 * 100);
    std::printf("ratio select / spinning consumer: %.2f\n", select / baseline);
    // Runs last, when both timed runs have joined their threads, so its own threads cannot disturb
    // those figures.
    parlowind::bench::run_offer_latency();
    return 0;
}
