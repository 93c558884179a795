#include "rtc/session_worker.hpp"

#include <algorithm>
#include <set>
#include <csignal>
#include <malloc.h>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parlowind/testing/signaling_server.hpp"
#include "parlowind/testing/test_env.hpp"
#include "../signaling/test_support.hpp"
#include "../audio/pulse_fixture.hpp"
#include "media/capture_x11.hpp"
#include "session_support.hpp"
#include "signaling/signaling_socket.hpp"
#include "xvfb.hpp"

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;

// The channels between the worker and the user interface, made before either side.
struct UiChannels {
    std::pair<Sender<SessionEvent>, Receiver<SessionEvent>> events = make_channel<SessionEvent>();
    std::pair<Sender<media::PreviewPtr>, Receiver<media::PreviewPtr>> previews = make_channel<media::PreviewPtr>(2);
};

// The session worker on its own two-thread runtime, as the host runs it, with the event
// channel read by the test.
class Worker : private UiChannels, public testing::EventLog {
public:
    Worker() : EventLog(std::move(events.second)) {
        commands_ = spawn_session(io_.get_executor(), std::move(events.first), std::move(previews.first));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Worker() {
        commands_ = CommandSender{};  // the worker ends once idle
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    void send(SessionCommand command) { ASSERT_TRUE(commands_.try_send(std::move(command))); }

private:
    boost::asio::io_context io_;
    CommandSender commands_;
    std::vector<std::thread> threads_;
};

StartRequest start_for(const std::string& server) {
    StartRequest r;
    r.server = server;
    r.capture.fps = 10;
    r.capture.max_width = 320;
    return r;
}

TEST(SessionWorker, ARoomThatCannotBeCreatedEndsWithLiveOffErrorStoppedAndTheNextStartRunsAgain) {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_tcp_port());
    Worker worker;
    worker.send(SessionCommand::Stop{});  // idle: dropped, not remembered
    for (int round = 0; round < 2; ++round) {
        worker.send(SessionCommand::Start{start_for(dead)});
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            auto e = worker.next();
            ASSERT_TRUE(e);
            seen.push_back(Worker::describe(*e));
        }
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], "Live false");
        EXPECT_TRUE(seen[1].starts_with("Error ")) << seen[1];
        EXPECT_EQ(seen[2], "Stopped");
    }
}

TEST(SessionWorker, ABroadcastSurvivesASignalingDropAndStopsCleanly) {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    testing::ScopedEnv drop("PARLOWIND_DROP_WS_AFTER", "1");
    testing::SignalingServer server;
    Worker worker;
    worker.send(SessionCommand::Start{start_for(server.base_url())});
    std::vector<std::string> seen;
    ASSERT_TRUE(worker.until_status("Ожидание зрителя", &seen));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("RoomUrl ") && seen[0].find("/s/") != std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], "Live true");
    ASSERT_TRUE(worker.until_status("Сигналинг потерян, переподключение…", &seen));
    ASSERT_TRUE(worker.until_status("Сигналинг восстановлен", &seen));
    // The reconnection clears the code and the viewer before its status.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3], "Sas ");
    EXPECT_EQ(seen[seen.size() - 2], "Viewer false");
    worker.send(SessionCommand::Stop{});
    seen.clear();
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Stopped>() != nullptr; }, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"Live false", "Stopped"}));
}

TEST(SessionWorker, StopEndsAReconnectionAtOnce) {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    testing::SignalingServer server;
    Worker worker;
    worker.send(SessionCommand::Start{start_for(server.base_url())});
    ASSERT_TRUE(worker.until_status("Ожидание зрителя"));
    server.process().signal(SIGKILL);
    ASSERT_TRUE(worker.until_status("Сигналинг потерян, переподключение…"));
    auto before = std::chrono::steady_clock::now();
    worker.send(SessionCommand::SetBitrate{8000});  // waits its turn; must not hide the Stop behind it
    worker.send(SessionCommand::Stop{});
    std::vector<std::string> seen;
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Stopped>() != nullptr; }, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"Live false", "Stopped"}));
    // The reconnection window is 60 s; a Stop seen only at its end would take that long.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}



// A broadcast waiting for its viewer, with the viewer's WebSocket address at hand.
struct LiveRoom {
    LiveRoom() {
        worker.send(SessionCommand::Start{start_for(server.base_url())});
        std::vector<std::string> seen;
        if (!worker.until_status("Ожидание зрителя", &seen)) return;
        room = seen.front().substr(seen.front().rfind('/') + 1);
    }
    std::string viewer_url() const {
        return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/" + room + "?role=viewer";
    }

    testing::ScopedEnv no_display{"DISPLAY", std::nullopt};
    testing::ScopedEnv stun{"PARLOWIND_STUN_HOST", std::string("127.0.0.1")};
    testing::SignalingServer server;
    Worker worker;
    std::string room;
};

// Logs in as a viewer (the room has no PIN) and reads until the host's offer; false if the
// connection ended first.
template <class Socket>
boost::asio::awaitable<bool> join_until_offer(Socket& ws) {
    nlohmann::json join = nlohmann::json::object();
    join["type"] = "viewer_join";
    (void)co_await signaling::send_signal(ws, join);
    for (;;) {
        auto r = co_await ws.read();
        if (r.kind != signaling::SignalRead::Kind::Text) co_return false;
        if (r.data.find("sdp_offer") != std::string::npos) co_return true;
    }
}

TEST(SessionWorker, AViewerConnectsWithAVerificationCodeAndLeaves) {
    LiveRoom live;
    ASSERT_FALSE(live.room.empty());
    auto& worker = live.worker;
    std::vector<std::string> seen;
    {
        testing::ViewerClient viewer(live.viewer_url());
        ASSERT_TRUE(worker.until(
            [](const SessionEvent& e) {
                auto* sas = e.get<SessionEvent::Sas>();
                return sas && !sas->code.empty();
            },
            &seen));
        EXPECT_NE(std::find(seen.begin(), seen.end(), "Viewer true"), seen.end());
        EXPECT_NE(std::find(seen.begin(), seen.end(), "Status Зритель подключается…"), seen.end());
        EXPECT_TRUE(testing::wait_until([&] { return viewer.peer() && viewer.peer()->connected(); }, 60s))
            << viewer.failure();
        EXPECT_EQ(viewer.offers().size(), 1u);
    }
    seen.clear();
    ASSERT_TRUE(worker.until_status("Зритель отключился", &seen));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3], "Viewer false");
    EXPECT_EQ(seen[seen.size() - 2], "Sas ");
    worker.send(SessionCommand::Stop{});
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Stopped>() != nullptr; }));
}

// A whole broadcast of a real screen and real sound: the capture of a private X server and the
// built-in encoder, the mixer on a private sound server, through the loop to the viewer's peer;
// then Stop, after which the mixer lets go of its device.
TEST(SessionWorker, CapturedPictureAndSoundReachTheViewerAndStopReleasesTheMixer) {
    media::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    audio_test::PulseDaemon pulse;
    audio_test::TonePlayer tone("pw_out", 440.0, 0.3f);
    testing::ScopedEnv builtin_encoder("PARLOWIND_DISABLE_FFMPEG", std::string("1"));
    testing::ScopedEnv stun("PARLOWIND_STUN_HOST", std::string("127.0.0.1"));
    auto targets = media::x11::list_targets();
    ASSERT_FALSE(targets.empty());
    testing::SignalingServer server;
    Worker worker;
    auto request = start_for(server.base_url());
    request.capture.source_id = targets.front().id;
    request.audio_devices = {"loopback:pw_out"};
    request.adaptive = false;  // no encoder restarts (and their status lines) at random moments
    worker.send(SessionCommand::Start{request});
    std::vector<std::string> seen;
    ASSERT_TRUE(worker.until_status("Ожидание зрителя", &seen));
    // The loop's own events in their order; the pipeline's reports may come between them.
    std::vector<std::string> own;
    for (const auto& s : seen) {
        EXPECT_FALSE(s.starts_with("Error ")) << s;
        if (s.starts_with("RoomUrl ") || s.starts_with("Live ") || s.starts_with("Status Ожидание")) own.push_back(s);
    }
    ASSERT_EQ(own.size(), 3u);
    EXPECT_TRUE(own[0].starts_with("RoomUrl ")) << own[0];
    EXPECT_EQ(own[1], "Live true");
    auto room = own[0].substr(own[0].rfind('/') + 1);
    auto recording = [&] {  // a client's record stream (the remapped microphone has one of its own)
        auto outputs = pulse.pactl({"list", "short", "source-outputs"});
        return outputs && outputs->find("protocol-native") != std::string::npos;
    };
    EXPECT_TRUE(testing::wait_until(recording, 60s)) << "the mixer records its device";
    {
        testing::ViewerClient viewer("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/" + room +
                                     "?role=viewer");
        auto flowing = [&] {
            auto peer = viewer.peer();
            return peer && peer->h264_access_units().size() >= 10 && peer->decoded_video_frames() >= 5 &&
                   peer->opus_packets() >= 25 && peer->decoded_audio_samples() > 0;
        };
        ASSERT_TRUE(testing::wait_until(flowing, 90s))
            << viewer.failure() << (viewer.peer() ? "" : "no offer") << " video "
            << (viewer.peer() ? viewer.peer()->h264_access_units().size() : 0) << " opus "
            << (viewer.peer() ? viewer.peer()->opus_packets() : 0);
        auto answer = viewer.answers().back();
        int h264 = testing::sdp_payload_type(answer, "H264");
        int opus = testing::sdp_payload_type(answer, "opus");
        ASSERT_GE(h264, 0);
        ASSERT_GE(opus, 0);
        EXPECT_EQ(viewer.peer()->rtp_payload_types("H264"), std::set<int>{h264});
        EXPECT_EQ(viewer.peer()->rtp_payload_types("OPUS"), std::set<int>{opus});
    }
    ASSERT_TRUE(worker.until_status("Зритель отключился"));
    EXPECT_GT(worker.audio_levels(), 0u);
    worker.send(SessionCommand::Stop{});
    seen.clear();
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Stopped>() != nullptr; }, &seen));
    // The worker's own events; the pipeline may still report while it winds down.
    std::erase_if(seen, [](const std::string& s) { return s.starts_with("Status ") || s == "other"; });
    EXPECT_EQ(seen, (std::vector<std::string>{"Live false", "Stopped"}));
    EXPECT_TRUE(testing::wait_until([&] { return !recording(); }, 60s)) << "the mixer stopped";
}

// A visitor who sends an answer that cannot be read costs only its own connection.
TEST(SessionWorker, AnUnreadableAnswerDropsThatViewerAndTheBroadcastGoesOn) {
    LiveRoom live;
    ASSERT_FALSE(live.room.empty());
    auto& worker = live.worker;
    auto& room = live.room;
    std::vector<std::string> seen;
    auto sent = testing::run_sync([&]() -> boost::asio::awaitable<std::string> {
        auto ws = co_await signaling::connect_url(live.viewer_url());
        if (!ws.ok()) co_return ws.error();
        if (!co_await join_until_offer(*ws)) co_return "ended before the offer";
        nlohmann::json bad = nlohmann::json::object();
        bad["sdp"] = "this is not a session description";
        bad["type"] = "sdp_answer";
        (void)co_await signaling::send_signal(*ws, bad);
        co_return "answered";
    }());
    ASSERT_EQ(sent, "answered");
    seen.clear();
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Error>() != nullptr; }, &seen));
    EXPECT_TRUE(seen.back().starts_with("Error SDP answer: ")) << seen.back();
    ASSERT_TRUE(worker.until([](const SessionEvent& e) {
        auto* v = e.get<SessionEvent::Viewer>();
        return v && !v->connected;
    }));
    // Still live: a reset gets a new room, then Stop ends without an error.
    worker.send(SessionCommand::ResetViewer{});
    seen.clear();
    ASSERT_TRUE(worker.until_status("Зритель отключён, ссылка обновлена", &seen));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[seen.size() - 4], "Sas ");
    EXPECT_EQ(seen[seen.size() - 3], "Viewer false");
    EXPECT_TRUE(seen[seen.size() - 2].starts_with("RoomUrl ")) << seen[seen.size() - 2];
    EXPECT_EQ(seen[seen.size() - 2].find(room), std::string::npos) << "the reset must move to a new room";
    worker.send(SessionCommand::Stop{});
    seen.clear();
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Stopped>() != nullptr; }, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"Live false", "Stopped"}));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Heap in use in this process, where the host's session runs (what the allocator keeps aside
// after a free is not counted).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A viewer that floods 200 KB candidates before any answer, paced so that the server relays
// them all: the host holds none of them, and an honest viewer connects afterwards.
TEST(SessionWorker, ACandidateFloodBeforeTheAnswerLeavesTheHostsMemoryFlat) {
    LiveRoom live;
    ASSERT_FALSE(live.room.empty());
    auto& worker = live.worker;
    size_t before = 0, after = 0;
    auto flooded = testing::run_sync([&]() -> boost::asio::awaitable<std::string> {
        auto ws = co_await signaling::connect_url(live.viewer_url());
        if (!ws.ok()) co_return ws.error();
        if (!co_await join_until_offer(*ws)) co_return "ended before the offer";
        nlohmann::json candidate = nlohmann::json::object();
        candidate["type"] = "ice_candidate";
        candidate["candidate"] = "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host ufrag " + std::string(200 * 1024, 'x');
        candidate["sdp_mid"] = "video0";
        candidate["sdp_mline_index"] = 0;
        boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
        int sent = 0;
        auto flood = [&](int count) -> boost::asio::awaitable<bool> {
            for (int i = 0; i < count; ++i, ++sent) {
                if (auto r = co_await signaling::send_signal(*ws, candidate); !r) {
                    std::fprintf(stderr, "cut after %d: %s\n", sent, r.error().c_str());
                    co_return false;
                }
                pace.expires_after(40ms);
                co_await pace.async_wait(boost::asio::use_awaitable);
            }
            co_return true;
        };
        before = heap_in_use();
        if (!co_await flood(300)) co_return "the server cut the flooding viewer";
        // What is still on its way to the host has a moment to arrive (held, it could only add).
        pace.expires_after(3s);
        co_await pace.async_wait(boost::asio::use_awaitable);
        after = heap_in_use();
        (void)co_await ws->close();
        co_return "flooded";
    }());
    ASSERT_EQ(flooded, "flooded");
    // Held, they are 60 MB.
    EXPECT_LT(after, before + 16 * 1024 * 1024) << "heap " << before / 1048576 << " MB -> " << after / 1048576
                                                << " MB";
    ASSERT_TRUE(worker.until_status("Зритель отключился"));
    testing::ViewerClient honest(live.viewer_url());
    ASSERT_TRUE(worker.until([](const SessionEvent& e) {
        auto* sas = e.get<SessionEvent::Sas>();
        return sas && !sas->code.empty();
    }));
    EXPECT_TRUE(testing::wait_until([&] { return honest.peer() && honest.peer()->connected(); }, 60s))
        << honest.failure();
    // Ended the way the program ends it: a session cut off with its runtime would leave the
    // engine's callbacks to complete its waits after the runtime is gone.
    worker.send(SessionCommand::Stop{});
    EXPECT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Stopped>() != nullptr; }));
}

}  // namespace
}  // namespace parlowind::rtc
