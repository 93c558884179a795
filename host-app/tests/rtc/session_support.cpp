/*
 * Gives the session tests a scripted viewer and a reader for the events the session emits. The
 * viewer runs a coroutine on its own thread: it joins over WebSocket, answers each offer with a
 * new peer and trades ICE candidates with the host. What it sees is recorded under one mutex, and
 * the test thread polls copies of it. The event log drains the session's channel, skips the kinds
 * that tests do not compare, and can render an event as a short string.
 */
#include "session_support.hpp"

#include <regex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rtc/session_inputs.hpp"
#include "signaling/signaling_socket.hpp"

namespace parlowind::testing {



// Waits in slices of 200 ms so that the deadline is checked again even when nothing arrives.
// Skipped events do not extend the limit. A bitrate event is both recorded and returned, while an
// audio level is only counted.
std::optional<SessionEvent> EventLog::next(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = events_.recv_for(200ms);
        if (r.status != RecvStatus::Ok) continue;
        const auto& e = *r.value;
        if (auto* b = e.get<SessionEvent::Bitrate>()) bitrates_.push_back(b->kbps);
        if (e.get<SessionEvent::AudioLevel>()) ++audio_levels_;
        if (e.get<SessionEvent::Telemetry>() || e.get<SessionEvent::AudioLevel>() ||
            e.get<SessionEvent::DeviceLevels>()) {
            continue;
        }
        if (auto* error = e.get<SessionEvent::Error>(); error && error->text.find("Захват") != std::string::npos) {
            continue;  // the capture's own report, where a test runs without a display
        }
        return std::move(r.value);
    }
    return std::nullopt;
}

bool EventLog::until_status(std::string_view text, std::vector<std::string>* seen) {
    return until([&](const SessionEvent& e) { return is_status(e, text); }, seen);
}

// Tests compare these strings literally, so a changed format breaks them. An empty verification
// code gives "Sas " with its trailing space, which the tests read as no code.
std::string EventLog::describe(const SessionEvent& e) {
    if (auto* s = e.get<SessionEvent::Status>()) return "Status " + s->text;
    if (auto* l = e.get<SessionEvent::Live>()) return l->live ? "Live true" : "Live false";
    if (auto* u = e.get<SessionEvent::RoomUrl>()) return "RoomUrl " + u->url;
    if (auto* v = e.get<SessionEvent::Viewer>()) return v->connected ? "Viewer true" : "Viewer false";
    if (auto* s = e.get<SessionEvent::Sas>()) return "Sas " + s->code;
    if (auto* r = e.get<SessionEvent::Error>()) return "Error " + r->text;
    if (auto* b = e.get<SessionEvent::Bitrate>()) return "Bitrate " + std::to_string(b->kbps);
    if (e.get<SessionEvent::Stopped>()) return "Stopped";
    return "other";
}

bool is_status(const SessionEvent& e, std::string_view text) {
    auto* s = e.get<SessionEvent::Status>();
    return s && s->text == text;
}

// For "a=rtpmap:102 H264/90000" and "H264" this gives 102; without a match it gives -1. The first
// match wins, and the encoding goes into the pattern unescaped.
int sdp_payload_type(const std::string& sdp, const std::string& encoding) {
    std::smatch m;
    std::regex rtpmap("a=rtpmap:([0-9]+) " + encoding + "/", std::regex::icase);
    if (!std::regex_search(sdp, m, rtpmap)) return -1;
    return std::stoi(m[1].str());
}

// AV1 is looked for first, so an offer that lists both codecs counts as AV1.
std::string offer_codec(const std::string& sdp) {
    if (sdp_payload_type(sdp, "AV1") >= 0) return "AV1";
    if (sdp_payload_type(sdp, "H264") >= 0) return "H264";
    return "";
}

ViewerClient::ViewerClient(std::string ws_url, AnswerReplies replies) : replies_(std::move(replies)) {
    boost::asio::co_spawn(io_, run(std::move(ws_url)), [this](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::lock_guard lock(mutex_);
                failure_ = ex.what();
            }
        }
        // Set after a normal end, an early return or an exception alike, because the destructor
        // waits for it.
        done_ = true;
    });
    // Started after the coroutine is spawned: with no work queued, run() would return at once.
    thread_ = std::thread([this] { io_.run(); });
}

// The coroutine notices the flag on its next pass and closes the socket; stopping the context
// before that would cut the close off.
ViewerClient::~ViewerClient() {
    leave_ = true;
    (void)wait_until([this] { return done_.load(); }, 30s);
    io_.stop();
    thread_.join();
}

boost::asio::awaitable<void> ViewerClient::run(std::string ws_url) {
    namespace sig = signaling;
    auto fail = [this](std::string why) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
    };
    auto ws = co_await sig::connect_url(ws_url);
    if (!ws.ok()) {
        fail("connect: " + ws.error());
        co_return;
    }
    auto [tx, rx] = make_channel<sig::SignalRead>();
    ws->start_reader(tx);
    nlohmann::json join = nlohmann::json::object();
    join["type"] = "viewer_join";
    (void)co_await sig::send_signal(*ws, join);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::shared_ptr<AnsweringPeer> current;
    while (!leave_) {
        for (auto r = rx.try_recv(); r.status == RecvStatus::Ok; r = rx.try_recv()) {
            if (r.value->kind != sig::SignalRead::Kind::Text) {
                fail("signaling ended");
                co_return;
            }
            // Parsing does not throw here: malformed text gives a non-object, recorded as an empty
            // type.
            auto m = nlohmann::json::parse(r.value->data, nullptr, false);
            auto type = m.is_object() ? m.value("type", std::string()) : std::string();
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(type);
            }
            if (type == "sdp_offer") {
                auto offer = m.value("sdp", std::string());
                current = std::make_shared<AnsweringPeer>();
                auto answer = current->answer(offer);
                if (!answer.ok()) {
                    fail("answer: " + answer.error());
                    co_return;
                }
                std::size_t index = 0;
                {
                    // Offer, answer and peer change under one lock, so a test that sees the n-th
                    // offer also finds its peer. The index counts from 0.
                    std::lock_guard lock(mutex_);
                    index = offers_.size();
                    offers_.push_back(offer);
                    answers_.push_back(answer.value());
                    peer_ = current;
                }
                // The hook may return no text, one or several, sent in that order; answers_ keeps
                // the peer's own answer regardless. It runs without the mutex held.
                auto texts = replies_ ? replies_(answer.value(), index) : std::vector<std::string>{answer.value()};
                for (auto& text : texts) {
                    nlohmann::json reply = nlohmann::json::object();
                    reply["sdp"] = std::move(text);
                    reply["type"] = "sdp_answer";
                    (void)co_await sig::send_signal(*ws, reply);
                }
            } else if (type == "ice_candidate" && current) {
                current->add_candidate(rtc::candidate_from_message(m));
            }
        }
        // Taken after the queue is drained, so a peer's candidates follow its answer.
        if (current) {
            for (const auto& c : current->take_candidates()) {
                (void)co_await sig::send_signal(*ws, rtc::ice_candidate_message(c));
            }
        }
        // Gives the context's only thread back to the socket reader between passes.
        timer.expires_after(20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    (void)co_await ws->close();
}

std::vector<std::string> ViewerClient::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}
std::vector<std::string> ViewerClient::offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
}
std::vector<std::string> ViewerClient::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}
// Null until the first offer is answered. The shared pointer keeps a peer alive for the test after
// a newer offer replaces it.
std::shared_ptr<AnsweringPeer> ViewerClient::peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}
std::string ViewerClient::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace parlowind::testing
