// The pure parts of the endpoint: query, upgrade checks, message reading and writing,
// grace parsing, and the login rules over an in-memory room.
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "signaling/admission.hpp"
#include "signaling/messages.hpp"
#include "signaling/relay.hpp"

using namespace parlowind::signaling;
using parlowind::rooms::ClientHandle;
using parlowind::rooms::KillSwitch;
using parlowind::rooms::Outbox;
using parlowind::rooms::Room;
namespace http = boost::beast::http;

TEST(WsQuery, ParsesFormEncoding) {
    struct Case {
        const char* query;
        std::optional<std::string> role, token;
        std::string error;
    };
    const Case cases[] = {
        {"role=host&token=abc", "host", "abc", ""},
        {"token=a%2Bb+c&role=viewer&x=1&x=2", "viewer", "a+b c", ""},
        {"role", "", std::nullopt, ""},
        {"", std::nullopt, std::nullopt, ""},
        {"&&role=viewer&", "viewer", std::nullopt, ""},
        {"r%6Fle=host", "host", std::nullopt, ""},
        {"role=%zz%4", "%zz%4", std::nullopt, ""},
        {"role=host&role=viewer", std::nullopt, std::nullopt, "duplicate field `role`"},
        {"token=a&role=host&token=b&role=x", std::nullopt, std::nullopt, "duplicate field `token`"},
    };
    for (const Case& c : cases) {
        QueryResult r = parse_ws_query(c.query);
        if (!c.error.empty()) {
            EXPECT_FALSE(r.query) << c.query;
            EXPECT_EQ(r.error, c.error) << c.query;
            continue;
        }
        ASSERT_TRUE(r.query) << c.query;
        EXPECT_EQ(r.query->role, c.role) << c.query;
        EXPECT_EQ(r.query->token, c.token) << c.query;
    }
}

TEST(UpgradeCheck, RefusalsInOrder) {
    auto make = [](http::verb verb, std::map<std::string, std::string> headers) {
        http::request<http::string_body> req{verb, "/ws/x", 11};
        for (auto& [k, v] : headers) req.set(k, v);
        return req;
    };
    std::map<std::string, std::string> full = {{"Connection", "keep-alive, Upgrade"},
                                               {"Upgrade", "WebSocket"},
                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                               {"Sec-WebSocket-Version", "13"}};
    EXPECT_FALSE(check_upgrade_request(make(http::verb::get, full)));
    auto refusal = [&](http::verb verb, std::map<std::string, std::string> headers) {
        auto r = check_upgrade_request(make(verb, headers));
        return r ? std::make_pair(static_cast<int>(r->status), r->body) : std::make_pair(0, std::string());
    };
    EXPECT_EQ(refusal(http::verb::head, full), std::make_pair(405, std::string("Request method must be `GET`")));
    auto without = [&](const char* name) {
        auto h = full;
        h.erase(name);
        return h;
    };
    EXPECT_EQ(refusal(http::verb::get, without("Connection")),
              std::make_pair(400, std::string("Connection header did not include 'upgrade'")));
    EXPECT_EQ(refusal(http::verb::get, without("Upgrade")),
              std::make_pair(400, std::string("`Upgrade` header did not include 'websocket'")));
    EXPECT_EQ(refusal(http::verb::get, without("Sec-WebSocket-Key")),
              std::make_pair(400, std::string("`Sec-WebSocket-Key` header missing")));
    auto v8 = full;
    v8["Sec-WebSocket-Version"] = "8";
    EXPECT_EQ(refusal(http::verb::get, v8),
              std::make_pair(400, std::string("`Sec-WebSocket-Version` header did not include '13'")));
    auto upgrade_list = full;
    upgrade_list["Upgrade"] = "websocket, h2c";  // the whole value must be "websocket"
    EXPECT_EQ(refusal(http::verb::get, upgrade_list).first, 400);
}

TEST(Origin, ComparedOnlyWhenListedAndText) {
    http::request<http::string_body> req{http::verb::get, "/ws/x", 11};
    std::vector<std::string> allowed = {"https://a.example", "https://b.example"};
    EXPECT_TRUE(origin_allowed(req, allowed));  // no Origin
    req.set(http::field::origin, "https://b.example");
    EXPECT_TRUE(origin_allowed(req, allowed));
    EXPECT_TRUE(origin_allowed(req, {}));
    req.set(http::field::origin, "https://B.example");
    EXPECT_FALSE(origin_allowed(req, allowed));
    req.set(http::field::origin, "https://\xc3\xa9.example");
    EXPECT_TRUE(origin_allowed(req, allowed));  // not plain text: not compared
}

TEST(Secret, ComparesWholeText) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret("abc", "abC"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    EXPECT_FALSE(same_secret("", "a"));
}

TEST(Messages, WireFormIsCompactSortedAndUnescaped) {
    EXPECT_EQ(msg_joined_host("r1"), R"({"role":"host","room_id":"r1","type":"joined"})");
    EXPECT_EQ(msg_joined_viewer(), R"({"role":"viewer","type":"joined"})");
    EXPECT_EQ(msg_type_only("viewer_ready"), R"({"type":"viewer_ready"})");
    EXPECT_EQ(msg_auth_error("pin_invalid", pin_invalid_message(3)),
              R"({"code":"pin_invalid","message":"Неверный PIN. Осталось попыток: 3","type":"auth_error"})");
    EXPECT_EQ(msg_login_expected(), R"({"message":"Ожидалось сообщение viewer_join","type":"error"})");
    EXPECT_EQ(to_wire(nlohmann::json{{"b", "a\"\\\n\x01/é"}, {"a", 1}}), "{\"a\":1,\"b\":\"a\\\"\\\\\\n\\u0001/é\"}");
}

TEST(Messages, InspectReadsTopLevelTypeAndPin) {
    struct Case {
        std::string text;
        bool json;
        std::optional<std::string> type, pin;
    };
    const std::vector<Case> cases = {
        {R"({"type":"viewer_join","pin":"1234"})", true, "viewer_join", "1234"},
        {R"({"pin":1234,"type":"viewer_join"})", true, "viewer_join", std::nullopt},
        {R"({"type":"a","type":7})", true, std::nullopt, std::nullopt},
        {R"({"type":7,"type":"b"})", true, "b", std::nullopt},
        {R"({"x":{"type":"inner","pin":"1111"}})", true, std::nullopt, std::nullopt},
        {R"(["type","viewer_join"])", true, std::nullopt, std::nullopt},
        {R"("viewer_join")", true, std::nullopt, std::nullopt},
        {R"({"type":{"type":"x"}})", true, std::nullopt, std::nullopt},
        {"not json", false, std::nullopt, std::nullopt},
        {R"({"type":"a")", false, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {std::string(128, '[') + std::string(128, ']'), true, std::nullopt, std::nullopt},
        {std::string(129, '[') + std::string(129, ']'), false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        TextInfo info = inspect_text(c.text);
        EXPECT_EQ(info.is_json, c.json) << c.text;
        EXPECT_EQ(info.type, c.type) << c.text;
        EXPECT_EQ(info.pin, c.pin) << c.text;
    }
}

TEST(Grace, ParsesSetting) {
    struct Case {
        const char* text;
        std::uint64_t secs;
    };
    const Case cases[] = {{nullptr, 60},   {"", 60},   {"0", 0},     {"+30", 30},  {"-5", 60},
                          {" 30", 60},     {"30s", 60}, {"+", 60},    {"007", 7},   {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", 60}};
    for (const Case& c : cases) EXPECT_EQ(parse_grace_secs(c.text), c.secs) << (c.text ? c.text : "(unset)");
}

TEST(Grace, HugePeriodSaturatesInsteadOfWrapping) {
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(grace_deadline(now, 0), now);
    EXPECT_EQ(grace_deadline(now, 60), now + std::chrono::seconds(60));
    EXPECT_EQ(grace_deadline(now, 18446744073709551615ull), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(grace_deadline(now, 9223372036854775807ull), std::chrono::steady_clock::time_point::max());
    EXPECT_GT(grace_deadline(now, 100ull * 365 * 24 * 3600), now);
}

namespace {

struct Client {
    std::shared_ptr<KillSwitch> kill;
    ClientHandle handle;
    explicit Client(boost::asio::io_context& io) : kill(std::make_shared<KillSwitch>(io.get_executor())) {
        handle = ClientHandle{std::make_shared<Outbox>(io.get_executor(), kill), kill};
    }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto m = handle.queue->try_pop()) out.push_back(m->text ? *m->text : "<close>");
        return out;
    }
};

}  // namespace

TEST(AdmitViewer, PinCountingLockAndUnlock) {
    boost::asio::io_context io;
    Room room("t", std::string("1234"), std::chrono::steady_clock::now());
    Client host(io), v1(io), v2(io);
    room.host = host.handle;

    EXPECT_EQ(admit_viewer(room, std::nullopt, v1.handle), JoinOutcome::Retry);
    EXPECT_EQ(room.failed_attempts, 0u);
    for (unsigned left : {4u, 3u, 2u, 1u}) {
        EXPECT_EQ(admit_viewer(room, std::string(left % 2 ? "" : "0000"), v1.handle), JoinOutcome::Retry);
    }
    EXPECT_EQ(admit_viewer(room, std::string("12345"), v2.handle), JoinOutcome::Refused);
    EXPECT_TRUE(room.locked);
    EXPECT_EQ(v1.drain(), (std::vector<std::string>{
                              msg_auth_error("pin_required", kPinRequiredMessage),
                              msg_auth_error("pin_invalid", pin_invalid_message(4)),
                              msg_auth_error("pin_invalid", pin_invalid_message(3)),
                              msg_auth_error("pin_invalid", pin_invalid_message(2)),
                              msg_auth_error("pin_invalid", pin_invalid_message(1)),
                          }));
    EXPECT_EQ(v2.drain(), std::vector<std::string>{msg_auth_error("room_locked", kRoomLockedMessage)});
    EXPECT_EQ(host.drain(), std::vector<std::string>{msg_type_only("room_locked")});
    EXPECT_EQ(admit_viewer(room, std::string("1234"), v2.handle), JoinOutcome::Refused);
    EXPECT_FALSE(room.viewer);

    set_pin(room, std::string("4321"));
    EXPECT_FALSE(room.locked);
    EXPECT_EQ(room.failed_attempts, 0u);
    EXPECT_EQ(host.drain().back(), msg_type_only("pin_updated"));
    EXPECT_EQ(admit_viewer(room, std::string("4321"), v2.handle), JoinOutcome::Joined);
    EXPECT_TRUE(room.viewer && room.viewer->same_as(v2.handle));
    EXPECT_EQ(host.drain(), std::vector<std::string>{msg_type_only("viewer_ready")});
    EXPECT_EQ(admit_viewer(room, std::string("4321"), v1.handle), JoinOutcome::Refused);
    EXPECT_EQ(v1.drain().back(), msg_auth_error("room_busy", kRoomBusyMessage));
}

TEST(AdmitViewer, RightPinKeepsCountAndClosedRoomRefuses) {
    boost::asio::io_context io;
    Room room("t", std::string("1234"), std::chrono::steady_clock::now());
    Client v(io);
    for (int i = 0; i < 3; ++i) admit_viewer(room, std::string("9999"), v.handle);
    EXPECT_EQ(admit_viewer(room, std::string("1234"), v.handle), JoinOutcome::Joined);
    EXPECT_EQ(room.failed_attempts, 3u);
    room.viewer.reset();
    v.drain();
    EXPECT_EQ(admit_viewer(room, std::string("9999"), v.handle), JoinOutcome::Retry);
    EXPECT_EQ(v.drain().back(), msg_auth_error("pin_invalid", pin_invalid_message(1)));
    room.closed = true;
    EXPECT_EQ(admit_viewer(room, std::string("1234"), v.handle), JoinOutcome::Refused);
    EXPECT_EQ(v.drain().back(), msg_auth_error("room_closed", kRoomClosedMessage));
}

TEST(SetPin, OnlyFourDigitStringsSetAPin) {
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    for (auto [given, kept] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"0042", "0042"}, {"12345", std::nullopt}, {"12a4", std::nullopt}, {std::nullopt, std::nullopt}, {"", std::nullopt},
             {"١٢٣٤", std::nullopt}}) {
        set_pin(room, given);
        EXPECT_EQ(room.pin, kept);
    }
}

TEST(ViewerRelay, OnlyFromTheViewerInTheSlotAndNeverServerKinds) {
    boost::asio::io_context io;
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    Client host(io), viewer(io), stale(io);
    room.host = host.handle;
    room.viewer = viewer.handle;
    auto text = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
    handle_viewer_message(room, viewer.handle, text(R"({"type":"viewer_ready"})"));
    handle_viewer_message(room, viewer.handle, text(R"({"pin_updated":1,"type":"room_locked"})"));
    handle_viewer_message(room, viewer.handle, text(R"({"type":"viewer_left" })"));
    handle_viewer_message(room, viewer.handle, text(R"({"type":"pin_updated"})"));
    handle_viewer_message(room, viewer.handle, text(R"({"type":"viewer\u005fready"})"));
    handle_viewer_message(room, viewer.handle, text(R"({"type":"\u0076iewer_left"})"));
    handle_viewer_message(room, stale.handle, text("from a kicked viewer"));
    handle_viewer_message(room, viewer.handle, text(R"({"type":"sdp_answer","sdp":"v=0"})"));
    handle_viewer_message(room, viewer.handle, text("not json"));
    handle_viewer_message(room, viewer.handle, text(R"({"x":{"type":"viewer_ready"}})"));
    handle_viewer_message(room, viewer.handle, text(R"({"type":"ice_candidate","candidate":"a\u0020b"})"));
    EXPECT_EQ(host.drain(), (std::vector<std::string>{R"({"type":"sdp_answer","sdp":"v=0"})", "not json",
                                                      R"({"x":{"type":"viewer_ready"}})",
                                                      R"({"type":"ice_candidate","candidate":"a\u0020b"})"}));
}

TEST(HostRegistration, RefusedOnceTheRoomHasEnded) {
    boost::asio::io_context io;
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    Client host(io), viewer(io), late(io);
    room.viewer = viewer.handle;
    EXPECT_EQ(register_host(room, host.handle), std::optional<bool>(true));
    EXPECT_TRUE(room.host && room.host->same_as(host.handle));
    EXPECT_TRUE(room.host_seen);
    room.host.reset();
    room.closed = true;
    EXPECT_EQ(register_host(room, late.handle), std::nullopt);
    EXPECT_FALSE(room.host);
}

TEST(HostRelease, OnlyTheSessionInTheSlotChangesTheRoom) {
    boost::asio::io_context io;
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    Client host(io), replaced(io), viewer(io);
    room.viewer = viewer.handle;
    room.host = host.handle;
    EXPECT_FALSE(release_host(room, replaced.handle, 60));
    EXPECT_EQ(room.host_epoch, 0u);
    auto grace = release_host(room, host.handle, 60);
    ASSERT_TRUE(grace);
    EXPECT_EQ(grace->epoch, 1u);
    EXPECT_FALSE(room.host);
    EXPECT_EQ(viewer.drain(), std::vector<std::string>{msg_type_only("host_offline")});
    // A closed room gets no grace period, but the disconnect still counts.
    room.host = host.handle;
    room.closed = true;
    EXPECT_FALSE(release_host(room, host.handle, 60));
    EXPECT_EQ(room.host_epoch, 2u);
}

TEST(ViewerRelease, OnlyTheViewerInTheSlotIsToldToTheHost) {
    boost::asio::io_context io;
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    Client host(io), viewer(io), kicked(io);
    room.host = host.handle;
    room.viewer = viewer.handle;
    EXPECT_FALSE(release_viewer(room, kicked.handle));
    EXPECT_TRUE(room.viewer);
    EXPECT_TRUE(release_viewer(room, viewer.handle));
    EXPECT_FALSE(room.viewer);
    EXPECT_EQ(host.drain(), std::vector<std::string>{msg_type_only("viewer_left")});
}

TEST(ScopeExit, RunsWhenTheScopeIsLeftByAnException) {
    int runs = 0;
    try {
        ScopeExit guard([&] { ++runs; });
        throw std::runtime_error("session loop failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 1);
}

// The grace task ends the room only when its own disconnect is still the latest one, no
// host came back and the room is still open.
TEST(GraceTask, EndsTheRoomOnlyForTheCurrentEpoch) {
    struct Case {
        const char* name;
        std::uint64_t room_epoch;
        bool host_back;
        bool closed;
        bool ends;
    };
    const Case cases[] = {
        {"current epoch", 1, false, false, true},
        {"a later disconnect took over", 2, false, false, false},
        {"the host came back", 1, true, false, false},
        {"already closed", 1, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto rooms = std::make_shared<parlowind::rooms::Rooms>();
        std::string id = rooms->create(std::nullopt)->first;
        auto room = rooms->find(id);
        Client host(io), viewer(io);
        room->viewer = viewer.handle;
        room->host_epoch = c.room_epoch;
        room->closed = c.closed;
        if (c.host_back) room->host = host.handle;
        boost::asio::co_spawn(io, host_grace_task(rooms, id, room, 1, std::chrono::steady_clock::now()),
                              boost::asio::detached);
        io.run_for(std::chrono::milliseconds(200));
        EXPECT_EQ(rooms->find(id) == nullptr, c.ends);
        EXPECT_EQ(room->closed, c.ends || c.closed);
        EXPECT_EQ(room->viewer.has_value(), !c.ends);
        if (c.ends) {
            EXPECT_EQ(viewer.drain(), (std::vector<std::string>{msg_type_only("host_left"), "<close>"}));
        }
    }
}
