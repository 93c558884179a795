// The router: 404 with an empty body, 405, HEAD for every GET, path parameters, the
// hand-over of "/ws/{room_id}" to the WebSocket endpoint.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "server_fixture.hpp"

using namespace parlowind::servertest;

namespace {

// Sends requests to a running server and checks the status, headers and body that come back, so
// routing is judged from the client's side. Each test starts its own server through
// fixture_server, which uses the fixture folder as root unless the test names another. Requests go
// through an HttpClient kept for the whole test, or through fetch, which needs just the port. The
// headers built here turn a GET into a WebSocket handshake, which the /ws tests need to reach the
// endpoint's own answers.
Headers upgrade_headers() {
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

}  // namespace

TEST(Router, UnknownPathsAnswer404WithEmptyBody) {
    auto server = fixture_server();
    HttpClient client(server.port());
    // Several targets are near misses of real routes: a trailing slash, an empty room id, one
    // segment too many, or "/shared2", which merely starts like "/shared".
    for (std::string target : {"/nope", "/api", "/api/config/", "/s/", "/ws/", "/download/x", "/api/rooms/a/b", "//",
                               "/licensing/", "/shared2/x"}) {
        auto res = client.get(target);
        EXPECT_EQ(res.result_int(), 404) << target;
        EXPECT_EQ(res.body(), "") << target;
        // An explicit zero length tells a client on a kept connection that the answer is complete,
        // so the next request in the loop can follow.
        EXPECT_EQ(res[http::field::content_length], "0") << target;
    }
}

TEST(Router, KnownPathWithAnotherMethodAnswers405) {
    auto server = fixture_server();
    HttpClient client(server.port());
    struct Case {
        http::verb method;
        std::string target;
        // Compared as exact text: no blank after the comma, and HEAD is listed wherever GET is
        // allowed.
        std::string allow;
    } cases[] = {
        {http::verb::delete_, "/api/config", "GET,HEAD"}, {http::verb::get, "/api/rooms", "POST"},
        {http::verb::put, "/s/abc", "GET,HEAD"},          {http::verb::post, "/download", "GET,HEAD"},
        {http::verb::post, "/ws/abc", "GET,HEAD"},        {http::verb::post, "/shared/theme.css", "GET,HEAD"},
    };
    for (const auto& c : cases) {
        auto res = client.request(c.method, c.target);
        EXPECT_EQ(res.result_int(), 405) << c.target;
        EXPECT_EQ(res.body(), "") << c.target;
        EXPECT_EQ(res[http::field::allow], c.allow) << c.target;
    }
}

TEST(Router, HeadAnswersLikeGetWithoutBody) {
    auto server = fixture_server();
    HttpClient client(server.port());
    for (std::string target : {"/api/config", "/", "/s/x", "/third-party", "/download", "/download/setup",
                               "/shared/theme.css", "/host", "/nope", "/api/rooms/missing"}) {
        auto got = client.get(target);
        auto head = client.head(target);
        EXPECT_EQ(head.result_int(), got.result_int()) << target;
        EXPECT_EQ(header_order(head), header_order(got)) << target;
        // Only GET's fields are visited, so a header sent by HEAD alone would go unnoticed in this
        // loop.
        for (const auto& f : got) EXPECT_EQ(head[f.name_string()], f.value()) << target << " " << f.name_string();
        // HEAD must announce the length GET would send although no bytes follow it.
        EXPECT_EQ(head[http::field::content_length], std::to_string(got.body().size())) << target;
        EXPECT_EQ(head.body(), "") << target;
    }
    // The connection is still in step after all those HEADs.
    EXPECT_EQ(client.get("/api/config").result_int(), 200);
}

TEST(Router, AbsoluteFormTargetsAreRoutedByTheirPath) {
    // What a client talking through a proxy sends: scheme and authority before the path.
    auto server = fixture_server();
    HttpClient client(server.port());
    auto config = client.get("http://example.test/api/config?x=1");
    EXPECT_EQ(config.result_int(), 200);
    EXPECT_EQ(nlohmann::json::parse(config.body()).at("version"), "0.2.0");
    // An authority with no path after it is routed as "/".
    auto index = client.get("http://example.test");
    EXPECT_EQ(index.result_int(), 200);
    EXPECT_EQ(index.body(), read_file(fixture_root() + "/web-viewer/index.html"));
    // The scheme is matched without regard to case, and a port in the authority does not disturb
    // the path.
    EXPECT_EQ(client.get("HTTP://example.test:80/viewer/assets/viewer.js").result_int(), 200);
    EXPECT_EQ(client.get("http://example.test/nope").result_int(), 404);
    auto created = nlohmann::json::parse(create_room(server.port(), "{}").body());
    auto status = client.get("http://example.test/api/rooms/" + created.at("room_id").get<std::string>());
    // The whole text is compared, so key order and spacing are fixed too.
    EXPECT_EQ(status.body(), R"({"busy":false,"exists":true,"has_pin":false})");
    auto ws = fetch(server.port(), http::verb::get,
                    "http://example.test/ws/" + created.at("room_id").get<std::string>() + "?role=viewer",
                    upgrade_headers());
    EXPECT_EQ(ws.result_int(), 101);
}

TEST(Router, RoomIdThatIsNotUtf8IsRefusedWhereItIsRead) {
    auto server = fixture_server();
    for (std::string target : {"/api/rooms/%FF", "/ws/%C3%28"}) {
        // The "/ws/" target is sent without upgrade headers and still gets 400, so the room id is
        // decoded before any handshake check. In "%C3%28" the byte C3 opens a two-byte sequence
        // that 28 cannot continue.
        auto res = fetch(server.port(), http::verb::get, target);
        EXPECT_EQ(res.result_int(), 400) << target;
        EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << target;
        EXPECT_EQ(res.body(), "Invalid URL: Invalid UTF-8 in `room_id`") << target;
    }
    // The viewer page never reads its room id: every id gets the same page.
    auto page = read_file(fixture_root() + "/web-viewer/viewer.html");
    // Includes a cut-off escape and an encoded slash, which must not split the segment in two.
    for (std::string target : {"/s/%FF", "/s/%C3%28", "/s/%", "/s/a%2Fb"}) {
        auto res = fetch(server.port(), http::verb::get, target);
        EXPECT_EQ(res.result_int(), 200) << target;
        EXPECT_EQ(res.body(), page) << target;
    }
}

TEST(Router, WebSocketPathGoesToTheEndpointWithDecodedRoomId) {
    auto server = fixture_server();
    auto created = nlohmann::json::parse(create_room(server.port(), "{}").body());
    std::string id = created.at("room_id");
    // The first character percent-encoded: the endpoint must see the decoded id.
    char hex[4];
    // The buffer fits exactly: "%", two hex digits and the final NUL, as in "%61" for "a". The
    // cast keeps a negative char from being widened into more than two digits.
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(id[0]));
    auto res = fetch(server.port(), http::verb::get, "/ws/" + std::string(hex) + id.substr(1) + "?role=viewer",
                     upgrade_headers());
    EXPECT_EQ(res.result_int(), 101) << res.body();

    auto missing = fetch(server.port(), http::verb::get, "/ws/no%20such?role=viewer", upgrade_headers());
    EXPECT_EQ(missing.result_int(), 404);
    // This text shows that the endpoint answered, since the router's own 404 has an empty body.
    EXPECT_EQ(missing.body(), "room_not_found");
}

TEST(Router, AllowedOriginsReachTheEndpoint) {
    Headers h = upgrade_headers();
    h.emplace_back("Origin", "https://b.example");
    {
        auto server = fixture_server({{"ALLOWED_ORIGINS", " https://a.example , "}});
        auto res = fetch(server.port(), http::verb::get, "/ws/nothing?role=viewer", h);
        // Room "nothing" does not exist, yet the answer is 403: the origin is checked before the
        // room is looked up.
        EXPECT_EQ(res.result_int(), 403);
        EXPECT_EQ(res.body(), "origin_not_allowed");
    }
    {
        // Only commas and blanks: the same as unset, no Origin check.
        auto server = fixture_server({{"ALLOWED_ORIGINS", " , ,"}});
        auto res = fetch(server.port(), http::verb::get, "/ws/nothing?role=viewer", h);
        EXPECT_EQ(res.result_int(), 404);
        // The same request now gets as far as the room lookup.
        EXPECT_EQ(res.body(), "room_not_found");
    }
}

TEST(Router, UnreadBodyEndsTheConnectionAfterTheAnswer) {
    auto server = fixture_server();
    HttpClient client(server.port());
    // 415 is decided before the body is read; the connection cannot be reused safely.
    auto res = client.request(http::verb::post, "/api/rooms", {{"Content-Type", "text/plain"}}, std::string(100000, 'x'));
    EXPECT_EQ(res.result_int(), 415);
    EXPECT_FALSE(res.keep_alive());
    // The answer's announcement alone is not enough; the server must really close. Otherwise the
    // unread bytes of the 100,000 could be taken for the start of the next request.
    EXPECT_TRUE(client.closed_by_server());
}
