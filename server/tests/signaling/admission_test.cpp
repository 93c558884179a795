// Every refusal of GET "/ws/{room_id}" against the real server, with its status and body.
#include <cstring>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "fixture.hpp"

namespace parlowind::signaling::test {
namespace {

namespace http = boost::beast::http;

// The complete set of headers for a valid upgrade. Tests copy it and remove or change one entry,
// so a refusal can be traced to that entry alone. The key is the sample key of RFC 6455, whose
// accept value is the s3pPLMBiTxaQ9kYGzzhZRbK+xOo= expected further down.
const std::map<std::string, std::string> kUpgrade = {{"Connection", "Upgrade"},
                                                     {"Upgrade", "websocket"},
                                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                     {"Sec-WebSocket-Version", "13"}};

// Sends one plain HTTP request instead of using a WebSocket client, so a test can leave out or
// alter upgrade headers. Only the given headers are set here; the 11 is Beast's notation for
// HTTP/1.1.
HttpResponse raw_get(int port, const std::string& target, std::map<std::string, std::string> headers,
                     http::verb verb = http::verb::get) {
    HttpRequest req{verb, target, 11};
    for (auto& [k, v] : headers) req.set(k, v);
    return http_exchange(port, req);
}

// Compares status, whole body and content type. The expected body is added to the failure text
// because table rows may share a target and a status.
void expect_plain(const HttpResponse& res, unsigned status, const std::string& body) {
    EXPECT_EQ(res.result_int(), status) << body;
    EXPECT_EQ(res.body(), body);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << body;
}

// The server's "joined" answer to a viewer as a frame on the wire.
std::string joined_frame() {
    // 0x81 is FIN plus the text opcode. A server frame is unmasked, so the second byte is the bare
    // length: 33 (0x21) for this text. The two-byte header holds only for texts up to 125 bytes;
    // longer ones need the extended length form.
    return std::string{static_cast<char>(0x81), static_cast<char>(std::strlen(kJoinedViewer))} + kJoinedViewer;
}

class Admission : public ServerTest {};

TEST_F(Admission, RequestRefusalsBeforeTheUpgrade) {
    CreatedRoom room = create_room(port());
    const std::string base = "/ws/" + room.room_id;
    // Works on a copy, so kUpgrade stays whole for the next row; the other three headers remain
    // valid.
    auto without = [](const char* name) {
        auto h = kUpgrade;
        h.erase(name);
        return h;
    };
    auto with = [](const char* name, const char* value) {
        auto h = kUpgrade;
        h[name] = value;
        return h;
    };
    struct Case {
        std::string target;
        std::map<std::string, std::string> headers;
        unsigned status;
        std::string body;
    };
    // The rows also pin the order of the checks: query, upgrade headers, room, role, token. A
    // request with two faults gets the answer of the earlier check: "/ws/nothing?role=nobody" has
    // neither a room nor a valid role and must give room_not_found. A missing role and the
    // capitalised "Host" are both bad_role, even with the right token, and an empty token is
    // refused like an absent one.
    const std::vector<Case> cases = {
        // The query comes first: refused even without upgrade headers or a room.
        {base + "?role=host&role=viewer", {}, 400, "Failed to deserialize query string: duplicate field `role`"},
        {"/ws/nothing?token=a&token=b&role=host", kUpgrade, 400,
         "Failed to deserialize query string: duplicate field `token`"},
        {base + "?role=viewer", {}, 400, "Connection header did not include 'upgrade'"},
        {base + "?role=viewer", without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
        {base + "?role=viewer", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
        {base + "?role=viewer", with("Sec-WebSocket-Version", "8"), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"/ws/" + room.room_id + "x?role=viewer", kUpgrade, 404, "room_not_found"},
        {"/ws/nothing?role=nobody", kUpgrade, 404, "room_not_found"},
        {base, kUpgrade, 400, "bad_role"},
        {base + "?role=Host&token=" + room.host_token, kUpgrade, 400, "bad_role"},
        {base + "?role=host", kUpgrade, 403, "bad_token"},
        {base + "?role=host&token=", kUpgrade, 403, "bad_token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        expect_plain(raw_get(port(), c.target, c.headers), c.status, c.body);
    }
}

TEST_F(Admission, HeadIsNotAnUpgrade) {
    CreatedRoom room = create_room(port());
    // The headers are those of a valid upgrade, so the method is the only reason to refuse. The
    // body is not compared, since a response to HEAD carries none.
    HttpResponse res = raw_get(port(), viewer_target(room), kUpgrade, http::verb::head);
    EXPECT_EQ(res.result_int(), 405u);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(Admission, TokenIsCaseSensitive) {
    CreatedRoom room = create_room(port());
    std::string token = room.host_token;
    // Swaps the case of every letter and leaves digits alone. The token must contain at least one
    // letter, or the result would equal the real token and the host would be let in.
    for (char& c : token) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                           : static_cast<char>(std::toupper(c));
    WsClient host(port(), "/ws/" + room.room_id + "?role=host&token=" + token);
    EXPECT_FALSE(host.connected());
    expect_plain(host.refusal(), 403, "bad_token");
}

TEST_F(Admission, OccupiedSlotsAreRefused) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    WsClient second_host(port(), host_target(room));
    EXPECT_FALSE(second_host.connected());
    expect_plain(second_host.refusal(), 409, "host_already_connected");

    // A viewer that is still logging in does not occupy the slot.
    WsClient pending(port(), viewer_target(room));
    EXPECT_TRUE(pending.connected());
    // Returns only after "joined" has been read, so the viewer slot is certainly taken when the
    // third client connects. Passing the host also reads its "viewer_ready".
    auto viewer = connect_viewer(room, host.get());
    // This client is refused over HTTP during the upgrade. The pending one is past that stage, so
    // it gets the same code as an auth_error message and is then closed.
    WsClient third(port(), viewer_target(room));
    EXPECT_FALSE(third.connected());
    expect_plain(third.refusal(), 409, "room_busy");
    // The one that connected before learns at its own login.
    pending.send(R"({"type":"viewer_join"})");
    EXPECT_EQ(pending.recv_text(),
              R"j({"code":"room_busy","message":"В комнате уже есть зритель (топология 1:1)","type":"auth_error"})j");
    EXPECT_TRUE(pending.wait_closed());
}

// Writes `request` and a masked "viewer_join" frame in one go, without waiting for the answer,
// and returns everything the server sends until the "joined" frame has come (or 20 s passed).
std::string upgrade_and_join(int port, const std::string& request) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    const std::string join = R"({"type":"viewer_join"})";
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    // Client frames must be masked: the top bit of the second byte says so and the low seven bits
    // hold the length. The join text has 22 bytes, giving 0x80 | 22 = 0x96.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | join.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < join.size(); ++i) frame += static_cast<char>(join[i] ^ mask[i % 4]);
    // A single write lets the frame reach the server in the same read as the request, which is the
    // situation under test.
    asio::write(socket, asio::buffer(request + frame));

    const std::string joined = joined_frame();
    std::string in;
    char chunk[4096];
    bool ended = false;
    // A std::function, so that the handler can start the next read through it. The captured locals
    // outlive every handler call, because handlers run only inside run_one_for() below.
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
            // Appended before the error check, so bytes delivered with an error would be kept;
            // otherwise n is 0 and nothing is added.
            in.append(chunk, n);
            if (ec) {
                ended = true;
                return;
            }
            read_more();
        });
    };
    read_more();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended && in.find(joined) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 100 ms per turn, so the deadline is checked again even when the server
        // stays silent.
        io.run_one_for(100ms);
    }
    // After a timeout or a closed connection this is whatever had arrived; the callers' searches
    // then fail and print it.
    return in;
}

TEST_F(Admission, FramesSentWithTheUpgradeRequestAreRead) {
    // A client that does not wait for the 101: its first message arrives with the request.
    CreatedRoom room = create_room(port());
    auto in = upgrade_and_join(port(), "GET " + viewer_target(room) +
                                           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(in.rfind("HTTP/1.1 101", 0), 0u) << in;
    EXPECT_NE(in.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << in;
    EXPECT_NE(in.find(joined_frame()), std::string::npos) << in;
}

TEST_F(Admission, OnlyTheListedChecksRefuseAnUpgrade) {
    // No Host header, a key of another length than 24, HTTP/1.0: none of them is a refusal of
    // this endpoint, so each is upgraded, with the accept value of its own key. Each case has a
    // room of its own: the server lets a departed viewer go a moment after its socket closes,
    // and a room still holding the last one would answer room_busy.
    const std::string long_key(40, 'k');
    struct Case {
        std::string version, host, key, accept;
    };
    // The accept value depends on the key alone, so the first and last rows, which share a key,
    // expect the same one.
    const std::vector<Case> cases = {
        {"HTTP/1.1", "", "dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"HTTP/1.1", "Host: x\r\n", long_key, "GVvUU5IihR2eT0KQ2Ib+uuN3v3c="},
        {"HTTP/1.1", "Host: x\r\n", "x", "JVxkmtKFjDcI/Pm/AGPEKSN6wT8="},
        {"HTTP/1.0", "Host: x\r\n", "dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " [" + c.host + "] " + c.key);
        CreatedRoom room = create_room(port());
        auto in = upgrade_and_join(port(), "GET " + viewer_target(room) + " " + c.version + "\r\n" + c.host +
                                               "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " +
                                               c.key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // Matched without the protocol version, because the request's version varies between rows.
        EXPECT_NE(in.find(" 101 "), std::string::npos) << in;
        EXPECT_NE(in.find("\r\nSec-WebSocket-Accept: " + c.accept + "\r\n"), std::string::npos) << in;
        EXPECT_NE(in.find(joined_frame()), std::string::npos) << in;
    }
}

class AdmissionWithOrigins : public ServerTest {
    std::map<std::string, std::string> server_env() override {
        // The stray spaces and the trailing comma are deliberate input: b.example must still match
        // below. The server is created at the first port() call, so this override is in effect
        // when it starts.
        return {{"ALLOWED_ORIGINS", " https://a.example , https://b.example,"}};
    }
};

TEST_F(AdmissionWithOrigins, OnlyListedOriginsPass) {
    CreatedRoom room = create_room(port());
    WsClient stranger(port(), viewer_target(room), {{"Origin", "https://evil.example"}});
    EXPECT_FALSE(stranger.connected());
    expect_plain(stranger.refusal(), 403, "origin_not_allowed");
    // The Origin check comes before the room lookup.
    WsClient nowhere(port(), "/ws/nothing?role=viewer", {{"Origin", "https://evil.example"}});
    expect_plain(nowhere.refusal(), 403, "origin_not_allowed");
    WsClient listed(port(), viewer_target(room), {{"Origin", "https://b.example"}});
    EXPECT_TRUE(listed.connected());
    listed.close();
    // A request without an Origin header passes even though a list is set. The listed client never
    // sent viewer_join, so it did not take the viewer slot.
    WsClient without_origin(port(), viewer_target(room));
    EXPECT_TRUE(without_origin.connected());
}

TEST_F(Admission, NoOriginCheckWithoutList) {
    CreatedRoom room = create_room(port());
    // The same origin is refused in the test above; here server_env() is the base version and sets
    // no ALLOWED_ORIGINS.
    WsClient any(port(), viewer_target(room), {{"Origin", "https://evil.example"}});
    EXPECT_TRUE(any.connected());
}

}  // namespace
}  // namespace parlowind::signaling::test
