// The room API and the client configuration against the real program.

#include <chrono>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "server_fixture.hpp"

using namespace parlowind::servertest;
using parlowind::testing::ChildProcess;
using parlowind::testing::ProcessOptions;
using parlowind::testing::TempDir;

namespace {

// The whole body is compared because a full registry also answers 429; the error text is what
// tells the two apart.
const std::string kRateLimited = R"({"error":"rate_limited"})";
const std::string kPinError = R"({"error":"pin_must_be_4_digits"})";

Headers forwarded(const std::string& address) { return {{"X-Forwarded-For", address}}; }

// The complete /api/config answer of a server that has no TURN server and no files to offer. It is
// compared byte for byte, which also fixes the ascending key order and the absence of spaces. The
// raw string is split around the host, so the default gives "stun:stun.l.google.com:19302".
std::string stun_only(const std::string& host = "stun.l.google.com") {
    return R"({"download":false,"ice_servers":[{"urls":["stun:)" + host +
           R"(:19302"]}],"latest_version":"0.2.0","update_url":null,"version":"0.2.0"})";
}

// Uses the wall clock because the expiry in a TURN username is in Unix seconds. Callers read it
// before and after a request and accept anything between, so a second ticking over does not fail
// the test.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// HMAC-SHA1 in Base64 as the openssl program computes it, independently of our code.
std::string openssl_hmac_base64(const std::string& key, const std::string& message) {
    // The message goes through a file opened as binary, so no newline or conversion gets into the
    // hashed bytes. The MAC is also passed on as a file because its 20 raw bytes may include zeros
    // or newlines.
    TempDir dir;
    auto input = dir.path() / "message";
    std::ofstream(input, std::ios::binary) << message;
    auto mac = dir.path() / "mac";
    {
        // The exit is awaited before the next command starts, since that one reads the file
        // written here.
        ChildProcess p({"/usr/bin/openssl", "dgst", "-sha1", "-binary", "-hmac", key, "-out", mac.string(), input.string()});
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(20)), 0) << p.stderr_text();
    }
    // The -A option puts the Base64 on one line; 20 bytes give 28 characters including one "=".
    // The loop below removes a line ending should there be one.
    ChildProcess b64({"/usr/bin/openssl", "base64", "-A", "-in", mac.string()});
    EXPECT_EQ(b64.wait_exit(std::chrono::seconds(20)), 0) << b64.stderr_text();
    auto out = b64.stdout_text();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The cast matters: isalnum is undefined for negative values, which a plain char above 127 can be.
// The length must match exactly, so a longer token fails as well.
bool token_shaped(const std::string& s, std::size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

// Follows a room from creation to its status, with and without a PIN, and then asks for an id that
// was not created.
TEST(RoomApi, CreatesRoomsAndReportsTheirStatus) {
    auto server = fixture_server();
    auto res = create_room(server.port(), R"({"pin":"1234"})");
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json");
    auto created = nlohmann::json::parse(res.body());
    std::string id = created.at("room_id");
    std::string token = created.at("host_token");
    // The expected text is rebuilt from the two values just parsed, since they differ on every
    // run. Comparing the raw body fixes the key order and shows that there are no further keys.
    EXPECT_EQ(res.body(), R"({"has_pin":true,"host_token":")" + token + R"(","room_id":")" + id + R"("})");
    EXPECT_TRUE(token_shaped(id, 22)) << id;
    EXPECT_TRUE(token_shaped(token, 32)) << token;
    auto status = fetch(server.port(), http::verb::get, "/api/rooms/" + id);
    EXPECT_EQ(status.result_int(), 200);
    EXPECT_EQ(status.body(), R"({"busy":false,"exists":true,"has_pin":true})");

    // An empty PIN is accepted and means no PIN; it is not refused for having the wrong number of
    // digits.
    auto plain = nlohmann::json::parse(create_room(server.port(), R"({"pin":""})").body());
    EXPECT_EQ(plain.at("has_pin"), false);
    auto plain_status = fetch(server.port(), http::verb::get, "/api/rooms/" + plain.at("room_id").get<std::string>());
    EXPECT_EQ(plain_status.body(), R"({"busy":false,"exists":true,"has_pin":false})");

    auto missing = fetch(server.port(), http::verb::get, "/api/rooms/nosuchroom");
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing[http::field::content_type], "application/json");
    EXPECT_EQ(missing.body(), R"({"exists":false})");
}

// Uses a real WebSocket viewer, as busy depends on a viewer having been let in. The room has no
// PIN, so a bare join message is enough.
TEST(RoomApi, StatusShowsAnAdmittedViewerAsBusy) {
    namespace websocket = boost::beast::websocket;
    auto server = fixture_server();
    std::string id = nlohmann::json::parse(create_room(server.port(), "{}").body()).at("room_id");
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    ws.handshake("127.0.0.1", "/ws/" + id + "?role=viewer");
    ws.write(boost::asio::buffer(std::string(R"({"type":"viewer_join"})")));
    boost::beast::flat_buffer buf;
    // The blocking read makes the order certain: once "joined" has arrived, the server has
    // admitted the viewer. Asking for the status right after the write could still see the room as
    // free. The stream stays open to the end of the test, so the viewer is still there when the
    // status is fetched.
    ws.read(buf);
    EXPECT_NE(boost::beast::buffers_to_string(buf.data()).find("joined"), std::string::npos);
    auto status = fetch(server.port(), http::verb::get, "/api/rooms/" + id);
    EXPECT_EQ(status.body(), R"({"busy":true,"exists":true,"has_pin":false})");
}

TEST(RoomApi, RefusedBodiesAnswerPlainTextAndDoNotCount) {
    auto server = fixture_server();
    // The cases run by stage: content type (415), JSON syntax (400), shape (422), size (413). Some
    // borders are easy to miss: an array with one element too many is 400 while an empty one is
    // 422, well-formed but 300-fold nested arrays are 400, and a repeated key is 422. A zero byte
    // is appended as a char so that it stays in the body; a parser stopping there would take the
    // text before it as complete. The last body is 2 MiB plus one byte.
    struct Case {
        Headers headers;
        std::string body;
        int status;
        std::string text;  // exact, or the beginning when `prefix`
        bool prefix;
    } cases[] = {
        {{}, R"({"pin":"1234"})", 415, "Expected request with `Content-Type: application/json`", false},
        {{{"Content-Type", "text/plain"}}, R"({"pin":"1234"})", 415, "Expected request with `Content-Type: application/json`", false},
        {{{"Content-Type", "application/jsonp"}}, R"({})", 415, "Expected request with `Content-Type: application/json`", false},
        {{{"Content-Type", "application/json"}}, R"({"pin":"12)", 400, "Failed to parse the request body as JSON", true},
        {{{"Content-Type", "application/json"}}, R"({"pin":"1234"} trailing)", 400, "Failed to parse the request body as JSON", true},
        {{{"Content-Type", "application/json"}}, R"(["1234","5678"])", 400, "Failed to parse the request body as JSON", true},
        {{{"Content-Type", "application/json"}}, "", 400, "Failed to parse the request body as JSON", true},
        {{{"Content-Type", "application/json"}}, R"({"x":)" + std::string(300, '[') + std::string(300, ']') + "}", 400,
         "Failed to parse the request body as JSON", true},
        {{{"Content-Type", "application/json"}}, std::string(R"({"pin":"1234"})") + '\0' + "garbage", 400,
         "Failed to parse the request body as JSON", true},
        {{{"Content-Type", "application/json"}}, std::string("[]") + '\0', 400, "Failed to parse the request body as JSON", true},
        {{{"Content-Type", "application/json"}}, R"([])", 422, "Failed to deserialize the JSON body into the target type", true},
        {{{"Content-Type", "application/json"}}, R"({"pin":1234})", 422, "Failed to deserialize the JSON body into the target type", true},
        {{{"Content-Type", "application/json"}}, R"({"pin":"1234","pin":"1234"})", 422,
         "Failed to deserialize the JSON body into the target type", true},
        {{{"Content-Type", "application/json"}}, R"("1234")", 422, "Failed to deserialize the JSON body into the target type", true},
        {{{"Content-Type", "application/json"}}, std::string(2 * 1024 * 1024 + 1, ' '), 413,
         "Failed to buffer the request body: length limit exceeded", false},
    };
    // Fifteen requests are refused here, more than the ten that the limiter allows. If they
    // counted, the first creation after the loop would already answer 429.
    for (const auto& c : cases) {
        auto res = fetch(server.port(), http::verb::post, "/api/rooms", c.headers, c.body);
        // The message is cut to 40 characters because one of the bodies is over 2 MiB long.
        EXPECT_EQ(res.result_int(), c.status) << c.body.substr(0, 40);
        EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        if (c.prefix) {
            // The parser's own detail follows the colon and is left open, so that its wording may
            // change without breaking the test.
            EXPECT_TRUE(res.body().starts_with(c.text + ": ")) << res.body();
        } else {
            EXPECT_EQ(res.body(), c.text);
        }
    }
    // None of those counted: ten creations still go through, the eleventh is limited.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(create_room(server.port(), "{}").result_int(), 200) << i;
    auto limited = create_room(server.port(), "{}");
    EXPECT_EQ(limited.result_int(), 429);
    EXPECT_EQ(limited.body(), kRateLimited);
}

TEST(RoomApi, AcceptedShapesAndPinRules) {
    // Each case from its own forwarded address, so the limiter stays out of the way.
    auto server = fixture_server({{"PARLOWIND_TRUSTED_PROXIES", "127.0.0.1"}});
    // The last field holds "true" or "false" for status 200 and the complete error body otherwise.
    // The PIN may come in an object or as the single element of an array; null or a missing key
    // means no PIN. Unknown keys are ignored, and a "pin" nested inside one does not count as a
    // duplicate. The Arabic-Indic digits show that four characters are not enough: they must be 0
    // to 9 in ASCII.
    struct Case {
        Headers headers;
        std::string body;
        int status;
        std::string has_pin_or_error;
    } cases[] = {
        {{{"Content-Type", "application/json; charset=utf-8"}}, R"({"pin":"0000"})", 200, "true"},
        {{{"Content-Type", "application/vnd.parlowind+json"}}, R"({"pin":"1234"})", 200, "true"},
        {{{"Content-Type", "application/json"}}, R"(["4321"])", 200, "true"},
        {{{"Content-Type", "application/json"}}, R"([null])", 200, "false"},
        {{{"Content-Type", "application/json"}}, R"({"pin":null})", 200, "false"},
        {{{"Content-Type", "application/json"}}, R"({})", 200, "false"},
        {{{"Content-Type", "application/json"}}, R"({"pin":"1234","extra":{"pin":5}})", 200, "true"},
        {{{"Content-Type", "application/json"}}, R"({"pin":"123"})", 400, kPinError},
        {{{"Content-Type", "application/json"}}, R"({"pin":"12345"})", 400, kPinError},
        {{{"Content-Type", "application/json"}}, R"({"pin":"12 4"})", 400, kPinError},
        {{{"Content-Type", "application/json"}}, R"({"pin":"١٢٣٤"})", 400, kPinError},
        {{{"Content-Type", "application/json"}}, R"({"pin":"abcd"})", 400, kPinError},
    };
    int n = 0;
    for (auto c : cases) {
        c.headers.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(++n));
        auto res = fetch(server.port(), http::verb::post, "/api/rooms", c.headers, c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.body;
        // A badly formed PIN is answered in JSON by the API itself, whereas the bodies refused
        // earlier, before the PIN is looked at, get plain text.
        EXPECT_EQ(res[http::field::content_type], "application/json");
        if (c.status == 200) {
            // Dumping the boolean gives the text "true" or "false", so one string field can serve
            // both outcomes.
            EXPECT_EQ(nlohmann::json::parse(res.body()).at("has_pin").dump(), c.has_pin_or_error) << c.body;
        } else {
            EXPECT_EQ(res.body(), c.has_pin_or_error) << c.body;
        }
    }
}

// A body that parses but has a bad PIN uses up budget, unlike one that cannot be read. Five
// refused and five created make ten, so the eleventh request is limited although its PIN is valid.
TEST(RoomApi, RefusedPinsCountAgainstTheLimit) {
    auto server = fixture_server();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(create_room(server.port(), R"({"pin":"12"})").body(), kPinError);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(create_room(server.port(), R"({"pin":"1234"})").result_int(), 200);
    auto res = create_room(server.port(), R"({"pin":"1234"})");
    EXPECT_EQ(res.result_int(), 429);
    EXPECT_EQ(res.body(), kRateLimited);
}

TEST(RoomApi, ForwardedForIsIgnoredWithoutTrustedProxies) {
    auto server = fixture_server();
    // Ten different header values share one budget because the connections all come from the same
    // address. The eleventh, with yet another value, is therefore refused.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(create_room(server.port(), "{}", forwarded("203.0.113." + std::to_string(i))).result_int(), 200);
    }
    EXPECT_EQ(create_room(server.port(), "{}", forwarded("203.0.113.200")).body(), kRateLimited);
}

TEST(RoomApi, TrustedProxyCountsTheAddressItSaw) {
    auto server = fixture_server({{"PARLOWIND_TRUSTED_PROXIES", "127.0.0.1, 10.9.9.9"}});
    // Distinct clients behind the proxy each get their own budget.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(create_room(server.port(), "{}", forwarded("198.51.100." + std::to_string(i))).result_int(), 200) << i;
    }
    // The left part is the client's own claim: changing it does not buy more rooms.
    for (int i = 0; i < 10; ++i) {
        auto xff = "192.0.2." + std::to_string(i) + ", 203.0.113.5, 10.9.9.9";
        EXPECT_EQ(create_room(server.port(), "{}", forwarded(xff)).result_int(), 200) << i;
    }
    EXPECT_EQ(create_room(server.port(), "{}", forwarded("192.0.2.77, 203.0.113.5")).body(), kRateLimited);
    // An unreadable value leaves the proxy's own address, which has its own budget.
    EXPECT_EQ(create_room(server.port(), "{}", forwarded("garbage")).result_int(), 200);
}

// Fills the registry to its 4096 rooms. No host ever connects to them, so the test relies on
// unattended rooms staying registered while it runs. One keep-alive connection spares thousands of
// connects.
TEST(RoomApi, FullRegistryAnswersServerFull) {
    auto server = fixture_server({{"PARLOWIND_TRUSTED_PROXIES", "127.0.0.1"}});
    HttpClient client(server.port());
    for (int i = 0; i < 4096; ++i) {
        auto address = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
        auto res = client.post_json("/api/rooms", "{}", forwarded(address));
        // An assertion, so the first failure ends the test instead of repeating for thousands of
        // rooms.
        ASSERT_EQ(res.result_int(), 200) << i << " " << res.body();
    }
    // This address is new and has its full budget, so the 429 can come from the full registry
    // alone.
    auto full = client.post_json("/api/rooms", "{}", forwarded("192.0.2.1"));
    EXPECT_EQ(full.result_int(), 429);
    EXPECT_EQ(full.body(), R"({"error":"server_full"})");
}

TEST(ClientConfig, StunOnlyWithoutTurnSettings) {
    // The fixture root has files in dist that would change the download and version fields, so
    // these servers get an empty folder as root.
    TempDir empty_root;
    struct Case {
        std::map<std::string, std::string> env;
        std::string body;
    } cases[] = {
        {{}, stun_only()},
        {{{"TURN_SECRET", "s"}}, stun_only()},          // a secret without a server offers nothing
        {{{"TURN_URL", ""}, {"TURN_USERNAME", "u"}}, stun_only()},  // empty URL counts as unset
        {{{"PARLOWIND_STUN_HOST", "stun.example.org"}}, stun_only("stun.example.org")},
    };
    // Taken by reference and not const because the root is added to each case's own settings
    // before its server starts.
    for (auto& c : cases) {
        c.env["PARLOWIND_ROOT"] = empty_root.path().string();
        parlowind::testing::SignalingServer server(c.env);
        auto res = fetch(server.port(), http::verb::get, "/api/config");
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[http::field::content_type], "application/json");
        EXPECT_EQ(res.body(), c.body);
    }
}

// Without a secret, the configured username and credential are handed out as they are. The quote
// in the credential checks that values are escaped when written into the answer.
TEST(ClientConfig, FixedTurnCredentials) {
    TempDir root;
    parlowind::testing::SignalingServer server({{"PARLOWIND_ROOT", root.path().string()},
                                                {"TURN_URL", "turn:turn.example.org:3478"},
                                                {"TURN_USERNAME", "alice"},
                                                {"TURN_CREDENTIAL", "wonder\"land"}});
    auto body = fetch(server.port(), http::verb::get, "/api/config").body();
    EXPECT_EQ(body, R"({"download":false,"ice_servers":[{"urls":["stun:stun.l.google.com:19302"]},)"
                    R"({"credential":"wonder\"land","urls":["turn:turn.example.org:3478"],"username":"alice"}],)"
                    R"("latest_version":"0.2.0","update_url":null,"version":"0.2.0"})");
    TempDir root2;
    // With a URL alone, the entry leaves out username and credential altogether instead of sending
    // them empty or as null.
    parlowind::testing::SignalingServer bare({{"PARLOWIND_ROOT", root2.path().string()}, {"TURN_URL", "turn:t.example"}});
    EXPECT_EQ(nlohmann::json::parse(fetch(bare.port(), http::verb::get, "/api/config").body()).at("ice_servers").at(1).dump(),
              R"({"urls":["turn:t.example"]})");
}

TEST(ClientConfig, TimeLimitedTurnCredentialsMatchOpenssl) {
    TempDir root;
    // The non-ASCII letters check that the key is used as its raw UTF-8 bytes, which is also how
    // openssl receives it on the command line.
    std::string secret = "sh4red-Секрет";
    // A secret takes precedence over the fixed username and credential, which are set here to show
    // that they do not appear. The leading plus in the TTL is accepted and means 600 seconds.
    parlowind::testing::SignalingServer server({{"PARLOWIND_ROOT", root.path().string()},
                                                {"TURN_URL", "turns:turn.example.org:5349"},
                                                {"TURN_SECRET", secret},
                                                {"TURN_USERNAME", "ignored"},
                                                {"TURN_CREDENTIAL", "ignored"},
                                                {"TURN_TTL", "+600"}});
    // The server takes its own time somewhere between the two readings, so the expiry must lie
    // between the first plus 600 and the second plus 600.
    auto before = unix_now();
    auto res = fetch(server.port(), http::verb::get, "/api/config");
    auto after = unix_now();
    auto config = nlohmann::json::parse(res.body());
    auto ice = config.at("ice_servers");
    ASSERT_EQ(ice.size(), 2u) << res.body();
    EXPECT_EQ(ice.at(0).dump(), R"({"urls":["stun:stun.l.google.com:19302"]})");
    auto turn = ice.at(1);
    EXPECT_EQ(turn.size(), 3u);
    EXPECT_EQ(turn.at("urls").dump(), R"(["turns:turn.example.org:5349"])");
    std::string user = turn.at("username");
    ASSERT_TRUE(user.ends_with(":parlowind")) << user;
    // The suffix ":parlowind" is 10 characters long, so "1700000600:parlowind" leaves 1700000600.
    // The assertion before it makes sure that the subtraction cannot go below zero.
    auto expiry = std::stoull(user.substr(0, user.size() - 10));
    EXPECT_GE(expiry, before + 600);
    EXPECT_LE(expiry, after + 600);
    std::string credential = turn.at("credential");
    EXPECT_EQ(credential.size(), 28u);
    // The signed message is the whole username including the suffix, not the expiry alone.
    EXPECT_EQ(credential, openssl_hmac_base64(secret, user));
    // The key order of the whole answer is ascending.
    EXPECT_TRUE(res.body().find(R"("credential":)") < res.body().find(R"("urls":["turns)"));
}

TEST(ClientConfig, TurnTtlIsReadPerRequestAndSaturates) {
    TempDir root;
    // Zero is a valid TTL and expires at once, while empty or non-numeric text falls back to 3600
    // seconds. The largest 64-bit value parses, and adding the current time stops at that maximum
    // instead of wrapping round to a small number. One more no longer fits in 64 bits, so it
    // counts as unreadable and gives 3600 again.
    struct Case {
        std::string ttl;
        std::optional<std::string> exact_user;  // else: now + ttl_seconds
        std::uint64_t ttl_seconds;
    } cases[] = {
        {"0", std::nullopt, 0},
        {"", std::nullopt, 3600},
        {"abc", std::nullopt, 3600},
        {"18446744073709551615", "18446744073709551615:parlowind", 0},
        {"18446744073709551616", std::nullopt, 3600},
    };
    for (const auto& c : cases) {
        parlowind::testing::SignalingServer server({{"PARLOWIND_ROOT", root.path().string()},
                                                    {"TURN_URL", "turn:t.example"},
                                                    {"TURN_SECRET", "k"},
                                                    {"TURN_TTL", c.ttl}});
        auto before = unix_now();
        auto config = nlohmann::json::parse(fetch(server.port(), http::verb::get, "/api/config").body());
        auto after = unix_now();
        std::string user = config.at("ice_servers").at(1).at("username");
        // A saturated expiry does not depend on the clock and can be compared exactly; the others
        // are checked against the two clock readings.
        if (c.exact_user) {
            EXPECT_EQ(user, *c.exact_user);
        } else {
            auto expiry = std::stoull(user.substr(0, user.find(':')));
            EXPECT_GE(expiry, before + c.ttl_seconds) << c.ttl;
            EXPECT_LE(expiry, after + c.ttl_seconds) << c.ttl;
        }
        // Computed over the username actually received, so the check holds whichever second the
        // server used.
        EXPECT_EQ(config.at("ice_servers").at(1).at("credential"), openssl_hmac_base64("k", user));
    }
}

// Shows the order of preference: the installer decides the update link and version, then the zip,
// and at last the server's own version.
TEST(ClientConfig, UpdateInformationFromTheOfferedFiles) {
    {
        auto server = fixture_server();
        auto config = nlohmann::json::parse(fetch(server.port(), http::verb::get, "/api/config").body());
        EXPECT_EQ(config.at("download"), true);
        EXPECT_EQ(config.at("update_url"), "/download/setup");
        // The fixture's zip is 1.2.3 and its installer 1.2.4, so this value shows that the
        // installer's name was used.
        EXPECT_EQ(config.at("latest_version"), "1.2.4");
        EXPECT_EQ(config.at("version"), "0.2.0");
    }
    {
        // An installer in capitals is offered but names no version: the zip's version wins.
        TempDir root;
        std::filesystem::create_directories(root.path() / "dist");
        std::ofstream(root.path() / "dist" / "Parlowind-Setup-9.9.9.EXE") << "x";
        std::ofstream(root.path() / "dist" / "parlowind-0.5.0-win64.zip") << "x";
        // The files are in place before the server is started, because what it offers is settled
        // at start-up.
        parlowind::testing::SignalingServer server({{"PARLOWIND_ROOT", root.path().string()}});
        auto config = nlohmann::json::parse(fetch(server.port(), http::verb::get, "/api/config").body());
        EXPECT_EQ(config.at("update_url"), "/download/setup");
        EXPECT_EQ(config.at("latest_version"), "0.5.0");
    }
    {
        TempDir root;
        std::filesystem::create_directories(root.path() / "dist");
        std::ofstream(root.path() / "dist" / "parlowind-portable.zip") << "x";
        parlowind::testing::SignalingServer server({{"PARLOWIND_ROOT", root.path().string()}});
        auto config = nlohmann::json::parse(fetch(server.port(), http::verb::get, "/api/config").body());
        EXPECT_EQ(config.at("download"), true);
        // With no installer the link falls back to the zip. Its name carries no version, so the
        // latest version reported is the server's own 0.2.0, and a client of that version sees
        // nothing newer.
        EXPECT_EQ(config.at("update_url"), "/download");
        EXPECT_EQ(config.at("latest_version"), "0.2.0");
    }
}
