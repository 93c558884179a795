// The size limit of the host's HTTP fetches, against a server whose body does not end.

#include "signaling/http_client.hpp"

#include <gtest/gtest.h>

#include "signaling/room_request.hpp"
#include "test_support.hpp"
#include "tiny_http.hpp"

namespace parlowind::signaling {
namespace {

using testing::ScopedEnv;
using testing::TinyHttp;

// Each test gets a fresh fixture that gives the proxy variables no value, as the requests are
// meant to reach the local server directly.
class HttpLimit : public ::testing::Test {
protected:
    ScopedEnv e1{"http_proxy", std::nullopt}, e2{"HTTP_PROXY", std::nullopt}, e3{"all_proxy", std::nullopt},
        e4{"ALL_PROXY", std::nullopt};
};

constexpr std::size_t kLimit = 64 * 1024;
constexpr std::size_t kFlood = 64 * 1024 * 1024;  // far past every limit here: "no end" to the client

// The argument is a complete header line with its line end, or empty. Without a length the body
// runs until the connection closes.
std::string head(const std::string& length_line) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + length_line + "Connection: close\r\n\r\n";
}

TEST_F(HttpLimit, ABodyPastTheLimitEndsTheFetchWithItsError) {
    struct Case {
        const char* what;
        std::string answer;
        std::size_t streamed;
        bool fits;
    };
    // The first two bodies are part of the answer, 65536 and 65537 bytes, so the limit itself
    // still fits. The others have the server stream 64 MiB after the head. The fourth announces no
    // length, so only counting what arrives can stop it, and an error status does not lift the
    // limit.
    const Case cases[] = {
        {"exactly the limit", TinyHttp::reply(200, "OK", std::string(kLimit, 'x')), 0, true},
        {"one byte more", TinyHttp::reply(200, "OK", std::string(kLimit + 1, 'x')), 0, false},
        {"announced far past the limit", head("Content-Length: 10737418240\r\n"), kFlood, false},
        {"no length and no end", head(""), kFlood, false},
        {"no end on an error status", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", kFlood, false},
    };
    for (const auto& c : cases) {
        TinyHttp server(c.answer, c.streamed);
        auto r = http_get(server.base_url() + "/download/setup", 60000, kLimit);
        if (c.fits) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
            EXPECT_EQ(r->body.size(), kLimit) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what << ": a body of " << r->body.size() << " bytes";
            // The size error is expected even for the 404 answer.
            EXPECT_EQ(r.error(), "ответ сервера длиннее 65536 байт") << c.what;
        }
    }
}

TEST_F(HttpLimit, TheRoomRequestReadsAtMostOneMebibyte) {
    // The 64 MiB streamed here are far past the 1 MiB allowed for a room answer, and no length
    // announces them.
    TinyHttp server(head(""), kFlood);
    auto r = request_room_blocking(server.base_url(), std::nullopt);
    ASSERT_FALSE(r.ok());
    // The room request puts its own words before the error of the fetch.
    EXPECT_EQ(r.error(), "сервер сигналинга недоступен: ответ сервера длиннее 1 МиБ");
    // An answer of a real size is read whole.
    TinyHttp small(TinyHttp::reply(200, "OK", R"({"host_token":"T","room_id":"R"})"));
    auto room = request_room_blocking(small.base_url(), std::nullopt);
    ASSERT_TRUE(room.ok()) << room.error();
    EXPECT_EQ(room->room_id, "R");
}

}  // namespace
}  // namespace parlowind::signaling
