/*
 * Checks how the host gets its ICE server list from /api/config and when it falls back to the
 * built-in one. TinyHttp gives a canned answer on a local port, the fetch turns it into IceServer
 * entries, and the fallback is returned if no usable entry remains. RtcLog listens on the shared
 * rtc logger meanwhile, which separates transport failures, where a warning is expected, from odd
 * answers, where it must be absent.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "../signaling/test_support.hpp"
#include "../signaling/tiny_http.hpp"
#include "common/logging.hpp"
#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;
using testing::TinyHttp;

// Passed as the fallback in the blocking tests. Its host name appears in no canned answer, so a
// result equal to this list must have come from the fallback.
const std::vector<IceServer> kBuiltin = builtin_ice_servers("stun.example.test");

// Captures what the rtc target logs for the scope.
class RtcLog {
public:
    // Logging is set up before the target is looked up. The level is lowered to debug so that the
    // logger does not filter out lines before they reach the sink, which keeps the latest 64.
    RtcLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        init_logging();
        logger_ = log_target("parlowind_host::rtc");
        old_level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
        logger_->sinks().push_back(sink_);
    }
    ~RtcLog() {
        // Removes the last sink, taking it to be the one added by the constructor. RtcLog objects
        // must therefore be nested, and no other sink may be added to this logger and left there
        // during the scope.
        logger_->sinks().pop_back();
        logger_->set_level(old_level_);
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_level_;
};

TEST(IceServers, BuiltinListIsOneStunEntryOnPort19302) {
    EXPECT_EQ(kBuiltin, (std::vector<IceServer>{{{"stun:stun.example.test:19302"}, "", ""}}));
    // Unsets the variable first, so the default host is tested whatever the environment of the
    // test run holds.
    testing::ScopedEnv env("PARLOWIND_STUN_HOST", std::nullopt);
    EXPECT_EQ(builtin_ice_servers(), builtin_ice_servers(kDefaultStunHost));
    testing::ScopedEnv set("PARLOWIND_STUN_HOST", "stun.lan.test");
    EXPECT_EQ(builtin_ice_servers().at(0).urls, std::vector<std::string>{"stun:stun.lan.test:19302"});
}

TEST(IceServers, JsonStringListKeepsTextsInOrder) {
    using nlohmann::json;
    // Items that are not text are dropped singly and the rest keep their order. A bare string is
    // not a list and gives nothing, although the fetch accepts one as "urls", as a row of the next
    // table shows.
    EXPECT_EQ(json_string_list(json::parse(R"(["a", 1, "b", null, {"c":1}, "d"])")),
              (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_TRUE(json_string_list(json::parse("[1, 2]")).empty());
    EXPECT_TRUE(json_string_list(json::parse("[]")).empty());
    EXPECT_TRUE(json_string_list(json::parse(R"("stun:x")")).empty());
}

// Each configuration answer and the list the host ends up with.
TEST(IceServers, ConfigurationAnswers) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<IceServer> expected;
    };
    // Unusable entries are dropped one at a time, and the fallback applies only when none is left.
    // A username or credential of the wrong kind becomes empty without costing the entry its
    // place.
    const std::vector<Case> cases = {
        {"empty list", R"({"ice_servers":[]})", kBuiltin},
        {"no key", R"({"version":"0.2.0"})", kBuiltin},
        {"not json", "<html>oops</html>", kBuiltin},
        {"not an array", R"({"ice_servers":{"urls":"stun:a"}})", kBuiltin},
        {"one text url", R"({"ice_servers":[{"urls":"stun:a.test:3478"}]})", {{{"stun:a.test:3478"}, "", ""}}},
        {"only numbers skipped", R"({"ice_servers":[{"urls":[1,2]},{"urls":["stun:b"]}]})", {{{"stun:b"}, "", ""}}},
        {"all entries unusable", R"({"ice_servers":[{"urls":[1]},{"urls":null},{"username":"u"},7]})", kBuiltin},
        {"mixed array keeps texts",
         R"({"ice_servers":[{"urls":["turn:t.test:3478?transport=udp",5,"turns:t.test:5349"],"username":"u","credential":"c"}]})",
         {{{"turn:t.test:3478?transport=udp", "turns:t.test:5349"}, "u", "c"}}},
        {"credentials of the wrong kind", R"({"ice_servers":[{"urls":["turn:t"],"username":3,"credential":null}]})",
         {{{"turn:t"}, "", ""}}},
        {"stun then turn",
         R"({"ice_servers":[{"urls":["stun:s:19302"]},{"urls":["turn:t:3478"],"username":"1700:x","credential":"abc="}]})",
         {{{"stun:s:19302"}, "", ""}, {{"turn:t:3478"}, "1700:x", "abc="}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtcLog log;
        TinyHttp server(TinyHttp::reply(200, "OK", c.body));
        // The extra slashes must be trimmed before the path is added, or the request line checked
        // below would not start with "GET /api/config".
        EXPECT_EQ(fetch_ice_servers_blocking(server.base_url() + "//", 5s, kBuiltin), c.expected);
        // Stops here unless there was exactly one request, since the next line reads the first.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(server.requests()[0].starts_with("GET /api/config HTTP/1.1\r\n")) << server.requests()[0];
        EXPECT_FALSE(log.contains("ice config unavailable")) << "only transport failures are warned about";
    }
}

TEST(IceServers, StatusCodeIsNotChecked) {
    // The body is used in spite of the 500 status, so a usable list wins over the code.
    TinyHttp server(TinyHttp::reply(500, "Internal Server Error", R"({"ice_servers":[{"urls":"stun:z"}]})"));
    EXPECT_EQ(fetch_ice_servers_blocking(server.base_url(), 5s, kBuiltin), (std::vector<IceServer>{{{"stun:z"}, "", ""}}));
}

TEST(IceServers, UnreachableServerGivesBuiltinListWithWarning) {
    RtcLog log;
    int port = testing::free_tcp_port();  // nobody listens there
    std::string server = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(fetch_ice_servers_blocking(server, 5s, kBuiltin), kBuiltin);
    EXPECT_TRUE(log.contains("ice config unavailable at " + server + "/api/config"));
}

// A server that accepts and never answers must not hold the caller past the time-out.
TEST(IceServers, SilentServerTimesOutToBuiltinList) {
    RtcLog log;
    TinyHttp silent("");
    auto started = std::chrono::steady_clock::now();
    // This form takes no fallback argument, so the result is compared with the default built-in
    // list instead of kBuiltin.
    auto list = testing::run_sync(fetch_ice_servers(silent.base_url(), 1500ms));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(list, builtin_ice_servers());
    // Shows that the call really waited instead of failing at once; the bound sits below the 1500
    // ms limit to leave some slack.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 60s);  // far from "forever", with room for a loaded machine
    EXPECT_TRUE(log.contains("ice config unavailable at " + silent.base_url() + "/api/config"));
}

TEST(IceServers, DebugLineCountsEntriesAndTurnEntries) {
    testing::ScopedEnv debug("PARLOWIND_DEBUG", "1");
    TinyHttp server(TinyHttp::reply(
        200, "OK",
        R"({"ice_servers":[{"urls":["stun:s"]},{"urls":["stun:x","turns:t:5349"]},{"urls":"turn:t:3478"}]})"));
    ::testing::internal::CaptureStdout();
    auto list = fetch_ice_servers_blocking(server.base_url(), 5s, kBuiltin);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(list.size(), 3u);
    // An entry counts once however many URLs it has: the second has a turns: URL beside a stun:
    // one and the third a turn: one, which makes 2 of 3. The exact comparison also means that
    // nothing else may print to stdout during the fetch.
    EXPECT_EQ(out, "ICE_SERVERS=3 turn=2\n");
}

}  // namespace
}  // namespace parlowind::rtc
