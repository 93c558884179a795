/*
 * Drives `request_room` against real and scripted peers and checks both halves of its contract:
 * the bytes it sends and the exact text of each failure. A real signaling server supplies the
 * answers that depend on its own rules, such as PIN checks and rate limits. A scripted responder
 * supplies malformed answers and records raw requests for inspection, and it also plays the proxy.
 * Failures come back as a `Result` error rather than an exception, so most tests run one request
 * to its end with `run_sync` and compare strings. The fixture clears the proxy variables first,
 * because the requests read them from the process environment.
 */
#include "signaling/room_request.hpp"

#include <thread>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parlowind/testing/signaling_server.hpp"
#include "test_support.hpp"
#include "tiny_http.hpp"

namespace parlowind::signaling {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TinyHttp;
using testing::run_sync;

// Every test starts without proxy variables, whatever the machine has.
class RoomRequest : public ::testing::Test {
protected:
    // Upper and lower case are separate variables on POSIX, so both spellings are removed. A test
    // that sets one again uses its own inner `ScopedEnv`, which finds it absent and removes it at
    // the end of its scope; these members then restore the machine's values when the fixture is
    // destroyed.
    ScopedEnv e1{"http_proxy", std::nullopt}, e2{"HTTP_PROXY", std::nullopt}, e3{"https_proxy", std::nullopt},
        e4{"HTTPS_PROXY", std::nullopt}, e5{"all_proxy", std::nullopt}, e6{"ALL_PROXY", std::nullopt},
        e7{"no_proxy", std::nullopt}, e8{"NO_PROXY", std::nullopt};
};

// The server's own view of a room, fetched with the curl program.
nlohmann::json room_status(const std::string& base, const std::string& room_id) {
    // Going through a separate program keeps this check independent of the HTTP client under test.
    testing::ChildProcess curl({"curl", "-s", base + "/api/rooms/" + room_id});
    EXPECT_EQ(curl.wait_exit(10s), 0);
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // parse error thrown here.
    return nlohmann::json::parse(curl.stdout_text(), nullptr, false);
}

TEST_F(RoomRequest, CreatesRoomsWithAndWithoutPin) {
    testing::SignalingServer server;
    boost::asio::io_context io;
    // These stay empty until each request has produced its result, so an empty one after the loop
    // means that the coroutine did not get that far.
    std::optional<Result<RoomCredentials>> plain, locked;
    std::thread::id loop_thread, resumed_on;
    // The coroutine captures locals by reference. That holds because `io.run()` below returns
    // before any of them leaves scope.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            loop_thread = std::this_thread::get_id();
            plain.emplace(co_await request_room(server.base_url(), std::nullopt));
            resumed_on = std::this_thread::get_id();
            // The extra slashes must be dropped before the path is added, and the second room must
            // be created with a PIN while the first has none.
            locked.emplace(co_await request_room(server.base_url() + "///", "1234"));
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(resumed_on, loop_thread);  // the exchange ran elsewhere, the task went on where it was

    ASSERT_TRUE(plain && plain->ok()) << plain->error();
    EXPECT_EQ((*plain)->room_id.size(), 22u);
    EXPECT_EQ((*plain)->host_token.size(), 32u);
    // The room is looked up on the server, since the credentials themselves do not tell whether
    // the PIN was registered.
    EXPECT_EQ(room_status(server.base_url(), (*plain)->room_id)["has_pin"], false);

    ASSERT_TRUE(locked && locked->ok()) << locked->error();
    EXPECT_NE((*locked)->room_id, (*plain)->room_id);
    EXPECT_EQ(room_status(server.base_url(), (*locked)->room_id)["has_pin"], true);
}

TEST_F(RoomRequest, RefusalCarriesTheStatus) {
    // The counting below relies on a server that has handled no requests yet, so this test must
    // keep its own instance.
    testing::SignalingServer server;
    // A letter in the PIN is passed on as it is: the 400 in the expected text is the server's
    // verdict, not a local check.
    auto bad_pin = run_sync(request_room(server.base_url(), "12a4"));
    ASSERT_FALSE(bad_pin.ok());
    EXPECT_EQ(bad_pin.error(), "сервер отклонил создание комнаты: 400 Bad Request");

    // The bad PIN counted as well: nine more are admitted, the eleventh is rate-limited.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(run_sync(request_room(server.base_url(), std::nullopt)).ok());
    // One refused request plus nine admitted ones make ten, so this is the eleventh.
    auto limited = run_sync(request_room(server.base_url(), std::nullopt));
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error(), "сервер отклонил создание комнаты: 429 Too Many Requests");
}

TEST_F(RoomRequest, ServerDown) {
    int port = testing::free_tcp_port();
    auto r = run_sync(request_room("http://127.0.0.1:" + std::to_string(port), std::nullopt));
    ASSERT_FALSE(r.ok());
    const std::string prefix = "сервер сигналинга недоступен: ";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    // The underlying cause must follow the prefix, but its wording is left open because it depends
    // on the library and the system.
    EXPECT_GT(r.error().size(), prefix.size());
}

TEST_F(RoomRequest, SendsCompactJsonToTheRoomsPath) {
    // The same canned answer serves both requests below, and its unused `has_pin` field must not
    // disturb the parsing.
    TinyHttp responder(TinyHttp::reply(200, "OK", R"({"has_pin":false,"host_token":"T","room_id":"R"})"));
    auto without = run_sync(request_room(responder.base_url() + "//", std::nullopt));
    auto with = run_sync(request_room(responder.base_url(), "0042"));
    ASSERT_TRUE(without.ok()) << without.error();
    EXPECT_EQ(without->room_id, "R");
    EXPECT_EQ(without->host_token, "T");
    ASSERT_TRUE(with.ok());
    // The requests are recorded in order of arrival, so index 0 is the one without a PIN and index
    // 1 the one with it.
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_TRUE(r.starts_with("POST /api/rooms HTTP/1.1\r\n")) << r;
        EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
    }
    // Matching from the blank line to the end pins the whole body: no spaces, and an explicit null
    // rather than a missing key when there is no PIN.
    EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"pin\":null}")) << requests[0];
    // The PIN travels as a string. As a number, "0042" would lose its leading zeros and arrive as
    // 42.
    EXPECT_TRUE(requests[1].ends_with("\r\n\r\n{\"pin\":\"0042\"}")) << requests[1];
}

TEST_F(RoomRequest, MalformedAnswers) {
    struct Case {
        std::string answer;
        std::string expected;  // error text, or "ok R/T"
    };
    // The status is judged before the body: 503 fails although its body holds valid credentials,
    // and 409 does not complain about bad JSON. The phrase comes from the code, not from the
    // server's line, so "Busy" turns into "Service Unavailable". A redirect is reported, not
    // followed. Within a 200 answer `room_id` is checked before `host_token`, and a wrong type
    // counts as missing. The last case shows that 201 is a success too and that other fields are
    // ignored, whatever their type.
    const Case cases[] = {
        {TinyHttp::reply(409, "Conflict", "this is not json"), "сервер отклонил создание комнаты: 409 Conflict"},
        {TinyHttp::reply(503, "Busy", R"({"room_id":"R","host_token":"T"})"),
         "сервер отклонил создание комнаты: 503 Service Unavailable"},
        {TinyHttp::reply(599, "Odd", ""), "сервер отклонил создание комнаты: 599 <unknown status code>"},
        {TinyHttp::reply(302, "Found", ""), "сервер отклонил создание комнаты: 302 Found"},
        {TinyHttp::reply(200, "OK", R"({"host_token":"T"})"), "в ответе нет room_id"},
        {TinyHttp::reply(200, "OK", R"({"room_id":5,"host_token":"T"})"), "в ответе нет room_id"},
        {TinyHttp::reply(200, "OK", R"({"room_id":"R"})"), "в ответе нет host_token"},
        {TinyHttp::reply(200, "OK", R"({"room_id":"R","host_token":null})"), "в ответе нет host_token"},
        {TinyHttp::reply(200, "OK", R"({"room_id":5})"), "в ответе нет room_id"},
        {TinyHttp::reply(200, "OK", R"(["R","T"])"), "в ответе нет room_id"},
        {TinyHttp::reply(201, "Created", R"({"has_pin":"x","host_token":"T","room_id":"R","more":1})"), "ok R/T"},
    };
    for (const auto& c : cases) {
        TinyHttp responder(c.answer);
        auto r = run_sync(request_room(responder.base_url(), std::nullopt));
        // Success and failure are folded into one string so that a single comparison covers both
        // kinds of case.
        EXPECT_EQ(r.ok() ? "ok " + r->room_id + "/" + r->host_token : r.error(), c.expected) << c.answer;
    }
}

TEST_F(RoomRequest, BodyThatIsNotJson) {
    TinyHttp responder(TinyHttp::reply(200, "OK", "<html>oops</html>", "text/html"));
    auto r = run_sync(request_room(responder.base_url(), std::nullopt));
    ASSERT_FALSE(r.ok());
    // An unreadable body has its own prefix, distinct from an unreachable server and from a
    // missing field.
    EXPECT_TRUE(r.error().starts_with("error decoding response body: ")) << r.error();
}

TEST_F(RoomRequest, SilentServerTimesOut) {
    TinyHttp responder("");  // reads the request, never answers
    auto started = std::chrono::steady_clock::now();
    auto r = run_sync(request_room(responder.base_url(), std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("сервер сигналинга недоступен: ")) << r.error();
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // The lower bound shows that the request really waited for its full limit and did not fail
    // early for some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kRoomRequestTimeoutMs));
}

TEST_F(RoomRequest, HonoursProxyVariables) {
    const std::string answer = TinyHttp::reply(200, "OK", R"({"host_token":"T","room_id":"R"})");
    // Each pass sets one variable and removes it when the pass ends, so every variable must work
    // alone.
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
        TinyHttp proxy(answer);
        ScopedEnv set(variable, proxy.base_url());
        // The `.invalid` domain is reserved and does not resolve, so an answer can come only
        // through the proxy.
        auto r = run_sync(request_room("http://signaling.invalid:8095/", std::nullopt));
        ASSERT_TRUE(r.ok()) << variable << ": " << r.error();
        auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u) << variable;
        // A client talking to a proxy puts the full URL in the request line, while a direct
        // request carries just the path.
        EXPECT_TRUE(requests[0].starts_with("POST http://signaling.invalid:8095/api/rooms HTTP/1.1\r\n")) << requests[0];
    }
}

TEST_F(RoomRequest, NoProxyListGoesDirect) {
    TinyHttp direct(TinyHttp::reply(200, "OK", R"({"host_token":"T","room_id":"R"})"));
    // A proxy that is not there: using it would fail.
    std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::free_tcp_port());
    for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
        ScopedEnv proxy(variable, dead_proxy);
        // The list names the host of `direct`, so the dead proxy must be skipped for it.
        ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
        auto r = run_sync(request_room(direct.base_url(), std::nullopt));
        EXPECT_TRUE(r.ok()) << variable << ": " << r.error();
    }
    // One request per variable, both received by the same responder.
    EXPECT_EQ(direct.requests().size(), 2u);
}

TEST_F(RoomRequest, UntrustedCertificateIsATransportFailure) {
    testing::UntrustedTlsServer tls;
    auto r = run_sync(request_room("https://127.0.0.1:" + std::to_string(tls.port()), std::nullopt));
    ASSERT_FALSE(r.ok());
    // A rejected certificate is reported under the same prefix as a server that is down; the word
    // checked next tells the two apart.
    EXPECT_TRUE(r.error().starts_with("сервер сигналинга недоступен: ")) << r.error();
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

TEST(StatusText, CodeAndStandardPhrase) {
    EXPECT_EQ(status_text(409), "409 Conflict");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    // Codes without a standard phrase keep their number and get a fixed placeholder, in the 2xx
    // range as well as the 4xx range.
    EXPECT_EQ(status_text(499), "499 <unknown status code>");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace parlowind::signaling
