// Host and viewer sessions against the real server: join messages, login with and without
// PIN, the login deadline, the host's commands, and the grace period.
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace parlowind::signaling::test {
namespace {

namespace http = boost::beast::http;

std::string auth_error(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","message":")" + message + R"(","type":"auth_error"})";
}
const std::string kPinRequired = auth_error("pin_required", "Сессия защищена PIN-кодом");
const std::string kLocked = auth_error("room_locked", "Комната заблокирована после 5 неверных PIN-попыток");
std::string pin_invalid(int left) { return auth_error("pin_invalid", "Неверный PIN. Осталось попыток: " + std::to_string(left)); }

unsigned room_status(int port, const std::string& id) {
    return http_exchange(port, HttpRequest{http::verb::get, "/api/rooms/" + id, 11}).result_int();
}

class Sessions : public ServerTest {};

TEST_F(Sessions, HostAloneGetsOnlyJoined) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    // Nothing follows "joined": the next message is the first relayed one.
    auto viewer = connect_viewer(room, host.get());
    viewer->send("probe");
    EXPECT_EQ(host->recv_text(), "probe");
}

TEST_F(Sessions, ViewerWithoutPinIsAdmittedAndAPinIsIgnored) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get(), R"({"type":"viewer_join","pin":"9999"})");
    EXPECT_EQ(room_status(port(), room.room_id), 200u);
}

TEST_F(Sessions, LoginAnswersOtherTextsAndIgnoresNonJson) {
    CreatedRoom room = create_room(port());
    WsClient viewer(port(), viewer_target(room));
    viewer.send("not json at all");
    viewer.send_binary("binary");
    viewer.send(R"({"type":"sdp_answer"})");
    EXPECT_EQ(viewer.recv_text(), R"({"message":"Ожидалось сообщение viewer_join","type":"error"})");
    viewer.send(R"([1,2])");
    EXPECT_EQ(viewer.recv_text(), R"({"message":"Ожидалось сообщение viewer_join","type":"error"})");
    viewer.send(R"({"type":"viewer_join"})");
    EXPECT_EQ(viewer.recv_text(), kJoinedViewer);
}

TEST_F(Sessions, WrongPinsCountDownLockTheRoomAndSetPinUnlocks) {
    CreatedRoom room = create_room(port(), "1234");
    auto host = connect_host(room);
    {
        WsClient viewer(port(), viewer_target(room));
        viewer.send(R"({"type":"viewer_join"})");
        EXPECT_EQ(viewer.recv_text(), kPinRequired);
        viewer.send(R"({"type":"viewer_join","pin":1234})");  // a number is no PIN
        EXPECT_EQ(viewer.recv_text(), kPinRequired);
        viewer.send(R"({"type":"viewer_join","pin":""})");
        EXPECT_EQ(viewer.recv_text(), pin_invalid(4));
        viewer.send(R"({"type":"viewer_join","pin":"0000"})");
        EXPECT_EQ(viewer.recv_text(), pin_invalid(3));
    }
    // The count belongs to the room, not to the connection.
    WsClient second(port(), viewer_target(room));
    for (int left : {2, 1}) {
        second.send(R"({"type":"viewer_join","pin":"4321"})");
        EXPECT_EQ(second.recv_text(), pin_invalid(left));
    }
    second.send(R"({"type":"viewer_join","pin":"12345"})");
    EXPECT_EQ(second.recv_text(), kLocked);
    EXPECT_TRUE(second.wait_closed());
    EXPECT_EQ(second.close_code(), 0u);
    EXPECT_EQ(host->recv_text(), R"({"type":"room_locked"})");

    WsClient right_pin(port(), viewer_target(room));
    right_pin.send(R"({"type":"viewer_join","pin":"1234"})");
    EXPECT_EQ(right_pin.recv_text(), kLocked);
    EXPECT_TRUE(right_pin.wait_closed());

    host->send(R"({"type":"set_pin","pin":"5678"})");
    EXPECT_EQ(host->recv_text(), R"({"type":"pin_updated"})");
    WsClient after(port(), viewer_target(room));
    after.send(R"({"type":"viewer_join","pin":"1234"})");
    EXPECT_EQ(after.recv_text(), pin_invalid(4));
    after.send(R"({"type":"viewer_join","pin":"5678"})");
    EXPECT_EQ(after.recv_text(), kJoinedViewer);
    EXPECT_EQ(host->recv_text(), kViewerReady);
}

TEST_F(Sessions, SetPinWithoutFourDigitsRemovesThePin) {
    CreatedRoom room = create_room(port(), "1234");
    auto host = connect_host(room);
    host->send(R"({"type":"set_pin","pin":1234})");
    EXPECT_EQ(host->recv_text(), R"({"type":"pin_updated"})");
    connect_viewer(room, host.get());
}

class LoginDeadline : public ServerTest {
    std::map<std::string, std::string> server_env() override { return {{"PARLOWIND_LOGIN_TIMEOUT_MS", "800"}}; }
};

TEST_F(LoginDeadline, ViewerNotAdmittedInTimeIsClosed) {
    CreatedRoom room = create_room(port(), "1234");
    WsClient viewer(port(), viewer_target(room));
    viewer.send(R"({"type":"viewer_join","pin":"0000"})");
    EXPECT_EQ(viewer.recv_text(), pin_invalid(4));
    viewer.send(R"({"type":"viewer_join"})");  // a retry does not renew the deadline
    EXPECT_EQ(viewer.recv_text(), kPinRequired);
    EXPECT_EQ(viewer.recv_text(5s), auth_error("timeout", "Истекло время ожидания входа"));
    EXPECT_TRUE(viewer.wait_closed());
    EXPECT_EQ(viewer.close_code(), 0u);
    // The room is untouched: a new viewer logs in.
    WsClient next(port(), viewer_target(room));
    next.send(R"({"type":"viewer_join","pin":"1234"})");
    EXPECT_EQ(next.recv_text(), kJoinedViewer);
}

TEST_F(LoginDeadline, AdmittedViewerStaysPastTheDeadline) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    std::this_thread::sleep_for(1200ms);
    viewer->send("still here");
    EXPECT_EQ(host->recv_text(), "still here");
}

TEST_F(Sessions, KickSendsViewerAwayAndFreesTheSlot) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto old_viewer = connect_viewer(room, host.get());
    host->send(R"({"type":"kick_viewer"})");
    EXPECT_EQ(old_viewer->recv_text(), R"({"type":"kicked"})");
    // Before it answers the close, the kicked viewer's texts go nowhere.
    old_viewer->try_send("stale from kicked viewer");
    auto new_viewer = connect_viewer(room, host.get());
    new_viewer->send("probe 1");
    EXPECT_EQ(host->recv_text(), "probe 1");
    // Its end leaves the new viewer in place and tells the host nothing.
    EXPECT_TRUE(old_viewer->wait_closed());
    EXPECT_EQ(old_viewer->close_code(), 0u);
    new_viewer->send("probe 2");
    EXPECT_EQ(host->recv_text(), "probe 2");
    host->send(R"({"type":"x"})");
    EXPECT_EQ(new_viewer->recv_text(), R"({"type":"x"})");
}

TEST_F(Sessions, KickWithoutViewerDoesNothing) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    host->send(R"({"type":"kick_viewer"})");
    // The host's messages are handled in order: the confirmation of a later set_pin shows
    // the kick has been dealt with before the viewer arrives.
    host->send(R"({"type":"set_pin","pin":null})");
    EXPECT_EQ(host->recv_text(), R"({"type":"pin_updated"})");
    auto viewer = connect_viewer(room, host.get());
    viewer->send("probe");
    EXPECT_EQ(host->recv_text(), "probe");
}

TEST_F(Sessions, CloseRoomEndsItAtOnce) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    host->send(R"({"type":"close_room"})");
    EXPECT_EQ(viewer->recv_text(), R"({"type":"host_left"})");
    EXPECT_TRUE(viewer->wait_closed());
    EXPECT_EQ(room_status(port(), room.room_id), 404u);
    WsClient late(port(), viewer_target(room));
    EXPECT_EQ(late.refusal().result_int(), 404u);
    EXPECT_EQ(late.refusal().body(), "room_not_found");
    host->close();
    EXPECT_TRUE(server().process().wait_for_line("host closed room", 5s));
}

TEST_F(Sessions, ViewerLeavingIsToldToTheHost) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    viewer->close();
    EXPECT_EQ(host->recv_text(), R"({"type":"viewer_left"})");
    EXPECT_TRUE(server().process().wait_for_line("viewer left", 5s));
    connect_viewer(room, host.get());
}

class HostGrace : public ServerTest {
protected:
    std::string grace = "1";
    std::map<std::string, std::string> server_env() override { return {{"PARLOWIND_HOST_GRACE_SECS", grace}}; }
};

TEST_F(HostGrace, HostAwayTooLongEndsTheRoom) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    host->drop();
    EXPECT_EQ(viewer->recv_text(), R"({"type":"host_offline"})");
    EXPECT_EQ(viewer->recv_text(5s), R"({"type":"host_left"})");
    EXPECT_TRUE(viewer->wait_closed());
    EXPECT_EQ(room_status(port(), room.room_id), 404u);
    EXPECT_TRUE(server().process().wait_for_line("host grace expired, room destroyed", 5s));
}

TEST_F(HostGrace, HostThatReturnsKeepsRoomAndViewer) {
    grace = "2";
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    host->close();
    EXPECT_EQ(viewer->recv_text(), R"({"type":"host_offline"})");
    auto back = connect_host(room);
    EXPECT_EQ(back->recv_text(), kViewerReady);
    std::this_thread::sleep_for(2500ms);  // past the first grace period
    back->send(R"({"type":"restart_peer"})");
    EXPECT_EQ(viewer->recv_text(), R"({"type":"restart_peer"})");
    EXPECT_EQ(room_status(port(), room.room_id), 200u);
}

TEST_F(HostGrace, PeriodTooLargeForTheClockNeverFires) {
    grace = "18446744073709551615";
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    host->drop();
    EXPECT_EQ(viewer->recv_text(), R"({"type":"host_offline"})");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(room_status(port(), room.room_id), 200u);
    auto back = connect_host(room);
    EXPECT_EQ(back->recv_text(), kViewerReady);
}

// Frames a client may not send. Each must end the sender's session even when the peer
// never answers the server's close frame.
struct Violation {
    const char* name;
    std::string bytes;
};
const std::vector<Violation> kViolations = {
    {"unmasked frame", std::string("\x81\x02hi", 4)},
    {"reserved opcode", std::string("\x83\x80\x00\x00\x00\x00", 6)},
    {"close frame with a one-byte body", std::string("\x88\x81\x00\x00\x00\x00\x01", 7)},
    {"close code 999", std::string("\x88\x82\x00\x00\x00\x00\x03\xe7", 8)},
};
// The server's close frame after a protocol error: code 1002.
const std::string kProtocolErrorClose("\x88\x02\x03\xea", 4);

TEST_F(Sessions, ProtocolErrorEndsTheViewerEvenIfItNeverAnswersTheClose) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    for (const Violation& v : kViolations) {
        SCOPED_TRACE(v.name);
        auto viewer = connect_viewer(room, host.get());
        viewer->send_raw(v.bytes);
        auto rest = viewer->read_raw_until_eof();
        ASSERT_TRUE(rest) << "the server still holds the connection";
        EXPECT_EQ(*rest, kProtocolErrorClose);
        EXPECT_EQ(host->recv_text(), R"({"type":"viewer_left"})");
    }
}

TEST_F(Sessions, ProtocolErrorEndsTheHostEvenIfItNeverAnswersTheClose) {
    CreatedRoom room = create_room(port());
    auto viewer = std::make_unique<WsClient>(port(), viewer_target(room));
    viewer->send(R"({"type":"viewer_join"})");
    EXPECT_EQ(viewer->recv_text(), kJoinedViewer);
    for (const Violation& v : kViolations) {
        SCOPED_TRACE(v.name);
        auto host = connect_host(room);
        EXPECT_EQ(host->recv_text(), kViewerReady);
        host->send_raw(v.bytes);
        auto rest = host->read_raw_until_eof();
        ASSERT_TRUE(rest) << "the server still holds the connection";
        EXPECT_EQ(*rest, kProtocolErrorClose);
        // The slot is free again: the host is not locked out of its own room.
        EXPECT_EQ(viewer->recv_text(), R"({"type":"host_offline"})");
    }
}

TEST_F(Sessions, KickedViewerThatNeverAnswersTheCloseIsCutOff) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    const auto kicked_at = std::chrono::steady_clock::now();
    host->send(R"({"type":"kick_viewer"})");
    // The viewer reads without answering: it gets "kicked", a close frame without code, and
    // then, once the kill delay has passed, the end of the connection.
    auto rest = viewer->read_raw_until_eof();
    ASSERT_TRUE(rest) << "the server still holds the connection";
    EXPECT_GE(std::chrono::steady_clock::now() - kicked_at, 1900ms);
    EXPECT_EQ(*rest, std::string("\x81\x11") + R"({"type":"kicked"})" + std::string("\x88\x00", 2));
    // The kicked viewer's end tells the host nothing; the next message it gets is the new
    // viewer's arrival.
    auto next = connect_viewer(room, host.get());
}

TEST_F(Sessions, PinsWithAnEmbeddedNulAreNotTheRoomsPin) {
    using namespace std::string_literals;
    CreatedRoom room = create_room(port(), "1234");
    auto host = connect_host(room);
    WsClient viewer(port(), viewer_target(room));
    int left = 4;
    for (const char* pin : {R"("1234\u0000")", R"("12\u000034")", R"("\u00001234")", R"("123\u0000")"}) {
        SCOPED_TRACE(pin);
        viewer.send(std::string(R"({"type":"viewer_join","pin":)") + pin + "}");
        EXPECT_EQ(viewer.recv_text(), pin_invalid(left--));
    }
    // A "set_pin" whose PIN holds a NUL sets no PIN at all.
    host->send(R"({"type":"set_pin","pin":"12\u00004"})");
    EXPECT_EQ(host->recv_text(), R"({"type":"pin_updated"})");
    viewer.send(R"({"type":"viewer_join"})");
    EXPECT_EQ(viewer.recv_text(), kJoinedViewer);
    // Room creation refuses such a PIN outright.
    HttpRequest req{http::verb::post, "/api/rooms", 11};
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"pin":"12\u00004"})";
    HttpResponse res = http_exchange(port(), req);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), R"({"error":"pin_must_be_4_digits"})");
}

class HostGraceZero : public ServerTest {
    // Many rooms from one test: the creations pose as coming through a proxy from many clients.
    std::map<std::string, std::string> server_env() override {
        return {{"PARLOWIND_HOST_GRACE_SECS", "0"}, {"PARLOWIND_TRUSTED_PROXIES", "127.0.0.1"}};
    }

protected:
    CreatedRoom create_room_as(int client) {
        HttpRequest req{http::verb::post, "/api/rooms", 11};
        req.set(http::field::content_type, "application/json");
        req.set("X-Forwarded-For", "10.9.0." + std::to_string(client / 9 + 1));
        req.body() = "{}";
        HttpResponse res = http_exchange(port(), req);
        EXPECT_EQ(res.result_int(), 200u) << res.body();
        auto j = nlohmann::json::parse(res.body(), nullptr, false);
        if (!j.is_object()) return {};
        return {j.value("room_id", ""), j.value("host_token", "")};
    }
};

// With no grace period the room ends the moment its host drops; a host reconnecting at
// that moment may pass admission, but must never be left "joined" to a room that is gone.
TEST_F(HostGraceZero, HostReturningAsTheRoomEndsIsNeverJoinedToAnEndedRoom) {
    int joined_alive = 0, refused = 0;
    for (int i = 0; i < 150; ++i) {
        CreatedRoom room = create_room_as(i);
        {
            auto host = connect_host(room);
            host->drop();
        }
        WsClient again(port(), host_target(room));
        if (!again.connected()) {
            ++refused;
            continue;
        }
        Received first = again.recv();
        if (first.kind == Received::Kind::Text) {
            ASSERT_EQ(first.text, joined_host(room));
            // Joined: the room must still be there, held by this host.
            EXPECT_EQ(room_status(port(), room.room_id), 200u) << "try " << i;
            ++joined_alive;
        } else {
            // Refused after the upgrade: a close frame, and the room is gone.
            EXPECT_EQ(first.kind, Received::Kind::Closed) << "try " << i;
            EXPECT_EQ(room_status(port(), room.room_id), 404u);
            ++refused;
        }
        again.close();
    }
    EXPECT_EQ(joined_alive + refused, 150);
}

}  // namespace
}  // namespace parlowind::signaling::test
