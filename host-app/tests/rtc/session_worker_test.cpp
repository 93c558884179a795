#include "rtc/session_worker.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "parlowind/testing/signaling_server.hpp"
#include "parlowind/testing/test_env.hpp"
#include "../signaling/test_support.hpp"
#include "answerer.hpp"
#include "rtc/session_inputs.hpp"
#include "signaling/signaling_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;

// The session worker on its own two-thread runtime, as the host runs it, with the event
// channel read by the test. Capture has no display here, so its own error events are
// left out of what the tests compare.
class Worker {
public:
    Worker() {
        auto [etx, erx] = make_channel<SessionEvent>();
        auto [ptx, prx] = make_channel<media::PreviewPtr>(2);
        events_ = std::move(erx);
        previews_ = std::move(prx);
        commands_ = spawn_session(io_.get_executor(), std::move(etx), std::move(ptx));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Worker() {
        commands_ = CommandSender{};  // the worker ends once idle
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    void send(SessionCommand command) { ASSERT_TRUE(commands_.try_send(std::move(command))); }

    // The next session event that the tests look at, within a generous time.
    std::optional<SessionEvent> next(std::chrono::seconds limit = 90s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = events_.recv_for(200ms);
            if (r.status != RecvStatus::Ok) continue;
            const auto& e = *r.value;
            if (e.get<SessionEvent::Telemetry>() || e.get<SessionEvent::AudioLevel>() ||
                e.get<SessionEvent::DeviceLevels>()) {
                continue;
            }
            if (auto* error = e.get<SessionEvent::Error>(); error && error->text.find("Захват") != std::string::npos) {
                continue;  // the capture's own report
            }
            return std::move(r.value);
        }
        return std::nullopt;
    }

    // Reads until an event satisfies `want`; the texts seen on the way, for messages.
    template <class Want>
    bool until(Want want, std::vector<std::string>* seen = nullptr) {
        while (auto e = next()) {
            if (seen) seen->push_back(describe(*e));
            if (want(*e)) return true;
        }
        return false;
    }

    static std::string describe(const SessionEvent& e) {
        if (auto* s = e.get<SessionEvent::Status>()) return "Status " + s->text;
        if (auto* l = e.get<SessionEvent::Live>()) return l->live ? "Live true" : "Live false";
        if (auto* u = e.get<SessionEvent::RoomUrl>()) return "RoomUrl " + u->url;
        if (auto* v = e.get<SessionEvent::Viewer>()) return v->connected ? "Viewer true" : "Viewer false";
        if (auto* s = e.get<SessionEvent::Sas>()) return "Sas " + s->code;
        if (auto* r = e.get<SessionEvent::Error>()) return "Error " + r->text;
        if (e.get<SessionEvent::Stopped>()) return "Stopped";
        return "other";
    }

private:
    boost::asio::io_context io_;
    Receiver<SessionEvent> events_;
    Receiver<media::PreviewPtr> previews_;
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

bool is_status(const SessionEvent& e, std::string_view text) {
    auto* s = e.get<SessionEvent::Status>();
    return s && s->text == text;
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
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return is_status(e, "Ожидание зрителя"); }, &seen));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("RoomUrl ") && seen[0].find("/s/") != std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], "Live true");
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return is_status(e, "Сигналинг потерян, переподключение…"); },
                             &seen));
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return is_status(e, "Сигналинг восстановлен"); }, &seen));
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
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return is_status(e, "Ожидание зрителя"); }));
    server.process().signal(SIGKILL);
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return is_status(e, "Сигналинг потерян, переподключение…"); }));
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
        if (!worker.until([](const SessionEvent& e) { return is_status(e, "Ожидание зрителя"); }, &seen)) return;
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

// A viewer that joins by the link, answers the host's offer with a real WebRTC peer, trickles
// candidates both ways until connected, then leaves.
std::string run_viewer(const std::string& ws_url) {
    return testing::run_sync([&]() -> boost::asio::awaitable<std::string> {
        namespace sig = signaling;
        testing::AnsweringPeer answerer;
        auto ws = co_await sig::connect_url(ws_url);
        if (!ws.ok()) co_return "connect: " + ws.error();
        auto [tx, rx] = make_channel<sig::SignalRead>();
        ws->start_reader(tx);
        nlohmann::json join = nlohmann::json::object();
        join["type"] = "viewer_join";
        (void)co_await sig::send_signal(*ws, join);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        int offers = 0;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!answerer.connected()) {
            if (std::chrono::steady_clock::now() > deadline) co_return "not connected";
            for (auto r = rx.try_recv(); r.status == RecvStatus::Ok; r = rx.try_recv()) {
                if (r.value->kind != sig::SignalRead::Kind::Text) co_return "signaling ended";
                auto m = nlohmann::json::parse(r.value->data, nullptr, false);
                auto type = m.value("type", std::string());
                if (type == "sdp_offer") {
                    ++offers;
                    auto answer = answerer.answer(m.value("sdp", std::string()));
                    if (!answer.ok()) co_return "answer: " + answer.error();
                    nlohmann::json reply = nlohmann::json::object();
                    reply["sdp"] = answer.value();
                    reply["type"] = "sdp_answer";
                    (void)co_await sig::send_signal(*ws, reply);
                } else if (type == "ice_candidate") {
                    answerer.add_candidate(rtc::candidate_from_message(m));
                }
            }
            for (const auto& c : answerer.take_candidates()) {
                (void)co_await sig::send_signal(*ws, rtc::ice_candidate_message(c));
            }
            timer.expires_after(20ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        (void)co_await ws->close();
        co_return offers == 1 ? std::string("connected") : "offers: " + std::to_string(offers);
    }());
}

TEST(SessionWorker, AViewerConnectsWithAVerificationCodeAndLeaves) {
    LiveRoom live;
    ASSERT_FALSE(live.room.empty());
    auto& worker = live.worker;
    std::vector<std::string> seen;
    auto viewer = std::async(std::launch::async, [&] {
        return run_viewer(live.viewer_url());
    });
    seen.clear();
    ASSERT_TRUE(worker.until(
        [](const SessionEvent& e) {
            auto* sas = e.get<SessionEvent::Sas>();
            return sas && !sas->code.empty();
        },
        &seen));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Viewer true"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Status Зритель подключается…"), seen.end());
    EXPECT_EQ(viewer.get(), "connected");
    seen.clear();
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return is_status(e, "Зритель отключился"); }, &seen));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3], "Viewer false");
    EXPECT_EQ(seen[seen.size() - 2], "Sas ");
    worker.send(SessionCommand::Stop{});
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return e.get<SessionEvent::Stopped>() != nullptr; }));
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
        nlohmann::json join = nlohmann::json::object();
        join["type"] = "viewer_join";
        (void)co_await signaling::send_signal(*ws, join);
        for (;;) {
            auto r = co_await ws->read();
            if (r.kind != signaling::SignalRead::Kind::Text) co_return "ended before the offer";
            if (r.data.find("sdp_offer") == std::string::npos) continue;
            nlohmann::json bad = nlohmann::json::object();
            bad["sdp"] = "this is not a session description";
            bad["type"] = "sdp_answer";
            (void)co_await signaling::send_signal(*ws, bad);
            co_return "answered";
        }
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
    ASSERT_TRUE(worker.until([](const SessionEvent& e) { return is_status(e, "Зритель отключён, ссылка обновлена"); },
                             &seen));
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

}  // namespace
}  // namespace parlowind::rtc
