// Host and viewer sessions against the real server: join messages, login with and without
// PIN, the login deadline, the host's commands, and the grace period.
#include <boost/beast/http.hpp>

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

}  // namespace
}  // namespace parlowind::signaling::test
