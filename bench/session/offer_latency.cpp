// Time from a viewer's arrival to the host's offer: the session worker runs a broadcast
// against the real signaling server, and a viewer joins the room again and again. Each join
// makes the server send "viewer_ready" to the host, which closes the previous connection,
// fetches the ICE servers, builds the new connection and sends "restart_peer" and the offer.
// The viewer's clock runs from its "viewer_join" to the "sdp_offer", so two loopback relays
// through the server are included. The parts of the host's work are timed alone as well.
// Each viewer also trickles the candidates a browser with default settings sends (one behind
// an mDNS name); the process's threads and descriptors after the first viewer and after the
// last show whether closed connections give everything back.

#include "offer_latency.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "parlowind/testing/signaling_server.hpp"
#include "rtc/session_worker.hpp"
#include "rtc/viewer_peer.hpp"
#include "signaling/signaling_socket.hpp"

namespace parlowind::bench {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
constexpr int kRounds = 30;

nlohmann::json typed(const char* type) {
    nlohmann::json m = nlohmann::json::object();
    m["type"] = type;
    return m;
}

struct Figures {
    std::vector<double> ms;
    void print(const char* what) {
        if (ms.empty()) {
            std::printf("%s: no figure\n", what);
            return;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%s: median %.2f ms, p90 %.2f ms, min %.2f ms (%zu rounds)\n", what, ms[ms.size() / 2],
                    ms[ms.size() * 9 / 10], ms.front(), ms.size());
    }
};

// Reads until a text message of `type` arrives; false when the socket ends first.
asio::awaitable<bool> read_until(signaling::SignalingSocket& ws, const std::string& type) {
    for (;;) {
        auto r = co_await ws.read();
        if (r.kind != signaling::SignalRead::Kind::Text) co_return false;
        auto m = nlohmann::json::parse(r.data, nullptr, false);
        if (m.is_object() && m.value("type", std::string()) == type) co_return true;
    }
}

// Threads and open descriptors of this process (the host's session runs in it).
std::pair<std::size_t, std::size_t> threads_and_descriptors() {
    auto count = [](const char* dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
        return n;
    };
    return {count("/proc/self/task"), count("/proc/self/fd")};
}

nlohmann::json candidate(const char* text) {
    auto m = typed("ice_candidate");
    m["candidate"] = text;
    m["sdp_mid"] = "video0";
    m["sdp_mline_index"] = 0;
    return m;
}

asio::awaitable<void> viewers(std::string ws_url, Figures& to_offer,
                              std::pair<std::size_t, std::size_t>& after_first) {
    for (int round = 0; round < kRounds; ++round) {
        auto ws = co_await signaling::connect_url(ws_url);
        if (!ws.ok()) {
            std::printf("viewer could not connect: %s\n", ws.error().c_str());
            co_return;
        }
        auto start = Clock::now();
        (void)co_await signaling::send_signal(*ws, typed("viewer_join"));
        if (!co_await read_until(*ws, "sdp_offer")) co_return;
        to_offer.ms.push_back(Ms(Clock::now() - start).count());
        (void)co_await signaling::send_signal(
            *ws, candidate("candidate:1 1 udp 2122260223 4b1a2c3d-1111-2222-3333-444455556666.local 54321 typ host"));
        (void)co_await signaling::send_signal(*ws, candidate("candidate:2 1 udp 2122194687 127.0.0.1 54322 typ host"));
        (void)co_await ws->close();
        // The host closes that connection on "viewer_left" before the next viewer comes.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await pause.async_wait(asio::use_awaitable);
        if (round == 0) after_first = threads_and_descriptors();
    }
}

// The build's own parts, on a runtime of their own.
void time_parts(const std::string& server) {
    asio::io_context io;
    Figures fetch, build, close;
    auto [otx, orx] = make_channel<nlohmann::json>();
    auto [etx, erx] = make_channel<SessionEvent>();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                auto t0 = Clock::now();
                auto ice = co_await rtc::fetch_ice_servers(server);
                auto t1 = Clock::now();
                auto peer = co_await rtc::build_peer(std::move(ice), otx, etx, make_flag(false), 30, false);
                auto t2 = Clock::now();
                if (!peer) {
                    std::printf("build failed: %s\n", peer.error().c_str());
                    co_return;
                }
                co_await peer->peer->close();
                auto t3 = Clock::now();
                fetch.ms.push_back(Ms(t1 - t0).count());
                build.ms.push_back(Ms(t2 - t1).count());
                close.ms.push_back(Ms(t3 - t2).count());
            }
        },
        asio::detached);
    io.run();
    fetch.print("  of which: ICE servers fetched");
    build.print("  of which: connection built with its offer");
    close.print("  of which: previous connection closed");
}

}  // namespace

void run_offer_latency() {
    ::unsetenv("DISPLAY");  // no capture: only the signaling path is measured
    ::setenv("PARLOWIND_STUN_HOST", "127.0.0.1", 1);
    testing::SignalingServer server;
    asio::io_context runtime;
    auto guard = asio::make_work_guard(runtime);
    auto [etx, erx] = make_channel<SessionEvent>();
    auto [ptx, prx] = make_channel<media::PreviewPtr>(2);
    auto commands = rtc::spawn_session(runtime.get_executor(), std::move(etx), std::move(ptx));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });

    StartRequest request;
    request.server = server.base_url();
    request.capture.fps = 30;
    (void)commands.try_send(SessionCommand::Start{request});
    std::string room;
    while (room.empty()) {
        auto r = erx.recv_for(std::chrono::seconds(30));
        if (r.status != RecvStatus::Ok) break;
        if (auto* url = r.value->get<SessionEvent::RoomUrl>()) room = url->url.substr(url->url.rfind('/') + 1);
    }
    if (room.empty()) {
        std::printf("viewer_ready to offer: the broadcast did not start\n");
    } else {
        // Wait for the socket before the first viewer.
        for (;;) {
            auto r = erx.recv_for(std::chrono::seconds(30));
            if (r.status != RecvStatus::Ok) break;
            auto* s = r.value->get<SessionEvent::Status>();
            if (s && s->text == "Ожидание зрителя") break;
        }
        Figures to_offer;
        std::pair<std::size_t, std::size_t> after_first;
        asio::io_context viewer_io;
        asio::co_spawn(viewer_io,
                       viewers("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/" + room + "?role=viewer",
                               to_offer, after_first),
                       asio::detached);
        viewer_io.run();
        to_offer.print("viewer_join to sdp_offer (viewer_ready to offer, plus two loopback relays)");
        // Closed connections are let go on a pool thread; give them a moment.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto after_all = threads_and_descriptors();
        std::printf("threads after 1 viewer: %zu, after %d: %zu\n", after_first.first, kRounds, after_all.first);
        std::printf("descriptors after 1 viewer: %zu, after %d: %zu\n", after_first.second, kRounds, after_all.second);
        time_parts(server.base_url());
    }
    (void)commands.try_send(SessionCommand::Stop{});
    for (;;) {
        auto r = erx.recv_for(std::chrono::seconds(10));
        if (r.status != RecvStatus::Ok || r.value->get<SessionEvent::Stopped>()) break;
    }
    commands = rtc::CommandSender{};
    guard.reset();
    runtime.stop();
    for (auto& t : threads) t.join();
}

}  // namespace parlowind::bench
