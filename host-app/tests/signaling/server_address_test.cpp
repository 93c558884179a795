/*
 * Pins down the string functions that turn the configured server address into the URLs the host
 * uses, without any network. One direction builds the room-creation URL and the WebSocket URL from
 * a base address; the other splits a WebSocket URL into the parts needed to connect and to write
 * the handshake.
 */
#include "signaling/server_address.hpp"

#include <gtest/gtest.h>

namespace parlowind::signaling {
namespace {

TEST(ServerAddress, RoomsUrlIgnoresTrailingSlashes) {
    EXPECT_EQ(rooms_url("http://127.0.0.1:8095"), "http://127.0.0.1:8095/api/rooms");
    EXPECT_EQ(rooms_url("http://127.0.0.1:8095/"), "http://127.0.0.1:8095/api/rooms");
    EXPECT_EQ(rooms_url("https://example.org///"), "https://example.org/api/rooms");
    // Nothing but slashes trims to an empty string rather than leaving one behind.
    EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(ServerAddress, WebSocketUrl) {
    struct Case {
        const char* server;
        const char* expected;
    };
    // `http` becomes `ws` and `https` becomes `wss`, a sub-path is kept, and an address without a
    // scheme gets `ws`.
    const Case cases[] = {
        {"http://127.0.0.1:8095", "ws://127.0.0.1:8095/ws/R?role=host&token=T"},
        {"http://127.0.0.1:8095//", "ws://127.0.0.1:8095/ws/R?role=host&token=T"},
        {"https://parlowind.example.org", "wss://parlowind.example.org/ws/R?role=host&token=T"},
        {"https://parlowind.example.org/", "wss://parlowind.example.org/ws/R?role=host&token=T"},
        {"https://example.org/sub/", "wss://example.org/sub/ws/R?role=host&token=T"},
        {"example.org:8095", "ws://example.org:8095/ws/R?role=host&token=T"},
        // The scheme is matched case-sensitively; anything else is kept whole.
        {"HTTPS://example.org", "ws://HTTPS://example.org/ws/R?role=host&token=T"},
        {"ws://example.org", "ws://ws://example.org/ws/R?role=host&token=T"},
    };
    for (const auto& c : cases) EXPECT_EQ(websocket_url(c.server, "R", "T"), c.expected) << c.server;
}

TEST(ServerAddress, ParseWsUrl) {
    auto t = parse_ws_url("wss://example.org/sub/ws/R?role=host&token=T");
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->tls);
    EXPECT_EQ(t->host, "example.org");
    // No port in the URL, so the default for `wss` is filled in, while the Host header stays
    // without one.
    EXPECT_EQ(t->port, "443");
    EXPECT_EQ(t->target, "/sub/ws/R?role=host&token=T");
    EXPECT_EQ(t->host_header, "example.org");

    t = parse_ws_url("ws://127.0.0.1:8095/ws/R?role=host&token=T");
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->tls);
    EXPECT_EQ(t->host, "127.0.0.1");
    EXPECT_EQ(t->port, "8095");
    EXPECT_EQ(t->host_header, "127.0.0.1:8095");

    // Brackets are removed from the host used for connecting but kept in the header, and a URL
    // without a path gets "/" before its query.
    t = parse_ws_url("ws://[::1]:9000?role=host");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->host, "::1");
    EXPECT_EQ(t->port, "9000");
    EXPECT_EQ(t->target, "/?role=host");
    EXPECT_EQ(t->host_header, "[::1]:9000");

    // A foreign scheme, an empty host and a port with a stray letter each give no result.
    EXPECT_FALSE(parse_ws_url("http://example.org/").has_value());
    EXPECT_FALSE(parse_ws_url("ws://").has_value());
    EXPECT_FALSE(parse_ws_url("ws://host:80x/").has_value());
}

}  // namespace
}  // namespace parlowind::signaling
