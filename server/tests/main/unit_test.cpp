// Pure rules of the HTTP layer, tested with tables.

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "main/client_address.hpp"
#include "main/create_room_body.hpp"
#include "main/downloads.hpp"
#include "main/logging.hpp"
#include "main/pages.hpp"
#include "main/rate_limiter.hpp"
#include "main/room_api.hpp"
#include "main/router.hpp"
#include "main/settings.hpp"
#include "main/static_files.hpp"
#include "main/turn_credentials.hpp"
#include "parlowind/testing/test_env.hpp"

namespace pm = parlowind::main;
using boost::asio::ip::make_address;

// Calls the parsing and decision functions of the HTTP layer directly, without starting the server
// program, and compares their results with expected values. Unusable input shows up in different
// ways: a default or a skipped item for several settings, an empty optional for paths and file
// names, and a variant whose alternative names the outcome for request bodies and routes. Times
// and peer addresses are passed in as arguments, so the limiter and credential tests need no
// waiting. The download searches instead depend on real files, their modification times and the
// environment of the test process.
TEST(Settings, PortReadsDigitsWithOptionalPlusElseDefault) {
    struct Case {
        // An unset variable and an empty one are separate inputs, but both give the default.
        std::optional<std::string> text;
        std::uint16_t port;
    } cases[] = {
        {std::nullopt, 8095}, {"8095", 8095}, {"+8095", 8095}, {"0", 0},       {"65535", 65535},   {"65536", 8095},
        {"-1", 8095},         {"8095 ", 8095}, {" 8095", 8095}, {"", 8095},     {"+", 8095},        {"++1", 8095},
        {"0x10", 8095},       {"007", 7},     {"1e3", 8095},   {"99999999999999999999999", 8095},
    };
    // Zero is a real value and is kept, while 65536 falls back to 8095 instead of wrapping to 0.
    // Leading zeros stay decimal, so "007" is 7.
    for (const auto& c : cases) EXPECT_EQ(pm::parse_port(c.text), c.port) << c.text.value_or("<unset>");
}

TEST(Settings, TurnTtlCoversTheWholeUnsignedRange) {
    EXPECT_EQ(pm::parse_turn_ttl(std::nullopt), 3600u);
    EXPECT_EQ(pm::parse_turn_ttl(std::string("")), 3600u);
    // Zero is a valid lifetime and must not be confused with "not set", which gives 3600.
    EXPECT_EQ(pm::parse_turn_ttl(std::string("0")), 0u);
    EXPECT_EQ(pm::parse_turn_ttl(std::string("+60")), 60u);
    EXPECT_EQ(pm::parse_turn_ttl(std::string("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
    // One above the largest 64-bit value: the default is used, not a value wrapped round to 0.
    EXPECT_EQ(pm::parse_turn_ttl(std::string("18446744073709551616")), 3600u);
    // A minus sign has to be refused outright, because a conversion to unsigned could turn -5 into
    // a huge lifetime.
    EXPECT_EQ(pm::parse_turn_ttl(std::string("-5")), 3600u);
    EXPECT_EQ(pm::parse_turn_ttl(std::string("5s")), 3600u);
}

TEST(Settings, OriginsAreTrimmedAndEmptyItemsDropped) {
    using V = std::vector<std::string>;
    EXPECT_EQ(pm::parse_origins(std::nullopt), V{});
    EXPECT_EQ(pm::parse_origins(std::string("")), V{});
    // Must equal the unset case, because an empty list means that no Origin check is made.
    EXPECT_EQ(pm::parse_origins(std::string(" , ,\t,")), V{});
    EXPECT_EQ(pm::parse_origins(std::string(" https://a.example ,,https://b.example\t")),
              (V{"https://a.example", "https://b.example"}));
}

TEST(Settings, ListenAddressTakesIpLiteralsOnly) {
    struct Case {
        std::string host;
        bool ok;
        // Left empty in the refused rows, where it is never compared.
        std::string text;
    } cases[] = {
        {"0.0.0.0", true, "0.0.0.0:8095"},
        {"127.0.0.1", true, "127.0.0.1:8095"},
        {"[::1]", true, "[::1]:8095"},
        {"[::]", true, "[::]:8095"},
        {"::1", false, ""},
        {"localhost", false, ""},
        {"", false, ""},
        {"127.0.0.01", false, ""},
        {"[127.0.0.1]", false, ""},
        {"127.0.0.1:80", false, ""},
    };
    for (const auto& c : cases) {
        auto a = pm::parse_listen_address(c.host, 8095);
        // An ASSERT, because the branch below dereferences the endpoint and must not run without
        // one.
        ASSERT_EQ(a.endpoint.has_value(), c.ok) << c.host;
        if (c.ok) {
            // The brackets removed while reading "[::1]" must be put back here, or the address
            // would run into the port.
            EXPECT_EQ(pm::endpoint_text(*a.endpoint), c.text);
        } else {
            EXPECT_FALSE(a.error.empty());
        }
    }
}

TEST(Settings, WebHostIsExactlyOne) {
    EXPECT_TRUE(pm::parse_web_host(std::string("1")));
    // No trimming and no number parsing: "01" and "1 " do not switch it on.
    for (const char* v : {"true", "01", " 1", "1 ", "", "yes"}) EXPECT_FALSE(pm::parse_web_host(std::string(v))) << v;
    EXPECT_FALSE(pm::parse_web_host(std::nullopt));
}

TEST(Settings, Utf8Validation) {
    EXPECT_TRUE(pm::is_valid_utf8("Начать эфир"));
    // A four-byte sequence, U+1F600, shows that characters beyond the 16-bit range are accepted.
    EXPECT_TRUE(pm::is_valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(pm::is_valid_utf8("\xFF"));
    // Decoded loosely, these two bytes would give 2F, a slash that a check on the raw bytes had
    // not seen.
    EXPECT_FALSE(pm::is_valid_utf8("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(pm::is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(pm::is_valid_utf8("\xD0"));              // cut short
}

TEST(Settings, TrustedProxiesSkipUnreadableItems) {
    // Unlike the listen address, IPv6 is written here without brackets. The host name is not
    // resolved and 300 is too large for an octet; both are skipped without losing the readable
    // items.
    auto list = pm::parse_trusted_proxies(std::string("127.0.0.1, ::1 ,proxy.example,10.0.0.300"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], make_address("127.0.0.1"));
    EXPECT_EQ(list[1], make_address("::1"));
}

TEST(Logging, FilterSyntax) {
    // A filter is a comma-separated list of bare levels or target=level pairs, and the level may
    // be in capitals.
    for (const char* ok : {"info", "warn", "INFO", "info,parlowind_signaling::signaling=debug", "parlowind_signaling=off"}) {
        EXPECT_TRUE(pm::is_valid_log_filter(ok)) << ok;
    }
    // An empty item makes the whole filter invalid, so "info," fails, whereas the origin list just
    // drops such items.
    for (const char* bad : {"", "loud", "info,", "=debug", "x=loud"}) EXPECT_FALSE(pm::is_valid_log_filter(bad)) << bad;
}

TEST(RateLimiter, TenPerMinuteCountingOnlyAdmittedRequests) {
    pm::RateLimiter limiter;
    auto a = make_address("192.0.2.1");
    // The time is made up and handed to admit, so the test can step through minutes without
    // sleeping.
    auto t0 = pm::RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    // Fills the budget with ten entries, from t0 to t0 + 9 s.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.admit(a, t0 + std::chrono::seconds(i)));
    // Refusals are not recorded, so they do not push the wait further out.
    EXPECT_FALSE(limiter.admit(a, t0 + std::chrono::seconds(30)));
    // The oldest entry is 59 s old, so all ten still count.
    EXPECT_FALSE(limiter.admit(a, t0 + std::chrono::seconds(59)));
    // Exactly 60 s old still counts; a moment later it has expired.
    EXPECT_FALSE(limiter.admit(a, t0 + std::chrono::seconds(60)));
    // Only the entry from t0 has expired. Nine remain, and this admission makes ten again.
    EXPECT_TRUE(limiter.admit(a, t0 + std::chrono::seconds(60) + std::chrono::milliseconds(1)));
    // The next entry to expire is the one from t0 + 1 s, which counts until t0 + 61 s, so there is
    // no room yet.
    EXPECT_FALSE(limiter.admit(a, t0 + std::chrono::seconds(60) + std::chrono::milliseconds(2)));
    // Another address has its own budget; a mapped IPv4 address is a different key.
    EXPECT_TRUE(limiter.admit(make_address("192.0.2.2"), t0));
    EXPECT_TRUE(limiter.admit(make_address("::ffff:192.0.2.1"), t0 + std::chrono::seconds(30)));
}

TEST(RateLimiter, PrunesIdleAddressesPastTheThreshold) {
    pm::RateLimiter limiter;
    auto t0 = pm::RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    for (unsigned i = 0; i < 2048; ++i) {
        ASSERT_TRUE(limiter.admit(boost::asio::ip::address_v4(0x0A000000u + i), t0));
    }
    // Reaching 2048 addresses removes nothing; the sweep has to wait for one more.
    EXPECT_EQ(limiter.address_count(), 2048u);
    // The 2049th address, two minutes on: everything older than the window goes.
    ASSERT_TRUE(limiter.admit(make_address("192.0.2.9"), t0 + std::chrono::minutes(2)));
    // The 2048 old entries are two minutes old, past the 60 s window, so only the address just
    // admitted is left.
    EXPECT_EQ(limiter.address_count(), 1u);
}

TEST(RateLimiter, SweepsAreAmortisedAndStillRemoveIdleAddresses) {
    pm::RateLimiter limiter;
    auto t0 = pm::RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    // 20,000 clients within one window: none can be removed, and the table must not be
    // swept again on every admission.
    for (unsigned i = 0; i < 20000; ++i) {
        // One millisecond apart, the last address comes at t0 + 19.999 s, so even the first is
        // still inside the 60 s window.
        ASSERT_TRUE(limiter.admit(boost::asio::ip::address_v4(0x0A000000u + i), t0 + std::chrono::milliseconds(i)));
    }
    EXPECT_EQ(limiter.address_count(), 20000u);
    // A bound with some slack: a threshold doubling from 2048 would give about four passes (2048,
    // 4096, 8192, 16384) on the way to 20,000, while sweeping on each admission past 2048 would
    // give nearly 18,000.
    EXPECT_LE(limiter.prune_passes(), 6u);
    // Once a window has passed, the next admission sweeps every idle address away.
    ASSERT_TRUE(limiter.admit(make_address("192.0.2.9"), t0 + std::chrono::minutes(3)));
    // Even the newest of the 20,000 is about 160 s old by now. The threshold may have grown in the
    // meantime, but that must not keep idle addresses in the table for good.
    EXPECT_EQ(limiter.address_count(), 1u);
}

TEST(TurnCredentials, KnownVectorAndSaturatedExpiry) {
    // RFC 2202 test case 2: HMAC-SHA1("Jefe", "what do ya want for nothing?").
    EXPECT_EQ(pm::hmac_sha1_base64("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
    auto c = pm::make_turn_credentials("s3cret", 1700000000, 3600);
    // The name starts with the expiry time, not the issue time: 1700000000 + 3600 = 1700003600.
    EXPECT_EQ(c.username, "1700003600:parlowind");
    // A SHA-1 digest has 20 bytes, which base64 writes as 28 characters including one "=" of
    // padding.
    EXPECT_EQ(c.credential.size(), 28u);
    // The HMAC is taken over the complete username, so the expiry is covered as well and a changed
    // name needs a new credential.
    EXPECT_EQ(c.credential, pm::hmac_sha1_base64("s3cret", "1700003600:parlowind"));
    auto max = std::numeric_limits<std::uint64_t>::max();
    // Plain unsigned addition would wrap to 1699999999, a time already past; the sum stops at the
    // maximum instead.
    EXPECT_EQ(pm::turn_expiry(1700000000, max), max);
    // This sum lands exactly on the maximum without overflowing, the edge next to the saturated
    // case above.
    EXPECT_EQ(pm::turn_expiry(1700000000, max - 1700000000), max);
    EXPECT_EQ(pm::turn_expiry(0, 0), 0u);
}

TEST(ClientAddress, ForwardedForOnlyFromTrustedProxiesRightmostUntrusted) {
    auto peer = make_address("127.0.0.1");
    std::vector<boost::asio::ip::address> proxies{make_address("127.0.0.1"), make_address("10.0.0.2")};
    struct Case {
        // One string for each occurrence of the header, and each string may itself hold a
        // comma-separated list.
        std::vector<std::string> xff;
        std::vector<boost::asio::ip::address> trusted;
        std::string expect;
    } cases[] = {
        {{"203.0.113.7"}, {}, "127.0.0.1"},                               // no proxies configured
        {{"203.0.113.7"}, proxies, "203.0.113.7"},
        {{" 198.51.100.1 , 203.0.113.7 "}, proxies, "203.0.113.7"},        // left part is the client's own
        {{"203.0.113.7, 10.0.0.2"}, proxies, "203.0.113.7"},              // skip our own proxy hop
        {{"198.51.100.1", "203.0.113.7"}, proxies, "203.0.113.7"},        // every occurrence, in order
        {{"2001:db8::1"}, proxies, "2001:db8::1"},
        {{"not-an-ip"}, proxies, "127.0.0.1"},
        {{"[2001:db8::1]"}, proxies, "127.0.0.1"},
        {{"203.0.113.7:443"}, proxies, "127.0.0.1"},
        {{"203.0.113.7\x01"}, proxies, "127.0.0.1"},
        {{"10.0.0.2"}, proxies, "10.0.0.2"},                              // nothing but proxies
        {{}, proxies, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pm::client_address(peer, c.xff, c.trusted), make_address(c.expect))
            << (c.xff.empty() ? "" : c.xff.front());
    }
}

TEST(CreateRoomBody, ContentTypes) {
    // Case and parameters after ";" do not matter, and a "+json" suffix counts as JSON.
    for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.api+json", "application/ld+json;x=y"}) {
        EXPECT_TRUE(pm::is_json_content_type(std::string_view(ok))) << ok;
    }
    // The suffix needs a name before it, so "application/+json" is refused, and the main type must
    // be "application".
    for (const char* bad : {"text/json", "application/jsonx", "application/+json", "json", "text/plain", "",
                            "application/x-www-form-urlencoded"}) {
        EXPECT_FALSE(pm::is_json_content_type(std::string_view(bad))) << bad;
    }
    // A missing header is refused, not taken to mean JSON.
    EXPECT_FALSE(pm::is_json_content_type(std::nullopt));
}

TEST(CreateRoomBody, ReadsPinOrRefusesWithStatus) {
    struct Case {
        // Held as std::string so that the rows with a NUL keep the bytes after it.
        std::string body;
        // In the refused rows, 400 stands for text that cannot be parsed and 422 for JSON of the
        // wrong shape. An array may stand in for the object if it has exactly one element: an
        // empty one gives 422, a second element 400.
        unsigned status;  // 0: accepted
        // A missing or null pin gives no value, while "" is kept as an empty pin. Whether a pin is
        // well formed is decided by is_valid_pin, not here.
        std::optional<std::string> pin;
    } cases[] = {
        {R"({"pin":"1234"})", 0, "1234"},
        {R"( {"pin" : "1234", "other": [1, {"a": null}]} )", 0, "1234"},
        {R"({})", 0, std::nullopt},
        {R"({"pin":null})", 0, std::nullopt},
        {R"({"pin":""})", 0, ""},
        {R"(["1234"])", 0, "1234"},
        {R"([null])", 0, std::nullopt},
        {R"({"nested":{"pin":5}})", 0, std::nullopt},
        {R"({"pin":"12)", 400, {}},
        {R"({"pin":"1234"} x)", 400, {}},
        {R"({"pin":"1234"}{})", 400, {}},
        {"", 400, {}},
        {R"(["1234","5678"])", 400, {}},
        {R"([5, 6])", 400, {}},
        {R"({"pin":5, )", 400, {}},  // the syntax error wins over the wrong kind
        {R"([])", 422, {}},
        {R"({"pin":1234})", 422, {}},
        {R"({"pin":true})", 422, {}},
        {R"({"pin":["1234"]})", 422, {}},
        {R"({"pin":"1234","pin":"5678"})", 422, {}},
        {R"({"pin":null,"pin":null})", 422, {}},
        {R"("1234")", 422, {}},
        {R"(null)", 422, {}},
        {R"(5)", 422, {}},
        {R"([5])", 422, {}},
        // The value must be all there is: a NUL after it is not white space.
        {std::string(R"({"pin":"1234"})") + '\0' + "garbage", 400, {}},
        {std::string(R"({"pin":"1234"})") + '\0', 400, {}},
        {std::string(R"({"pin":"1234"} )") + '\0' + ' ', 400, {}},
        {std::string("[]") + '\0', 400, {}},
        {std::string(R"({"pin":1234})") + '\0', 400, {}},
        {std::string(1, '\0') + R"({"pin":"1234"})", 400, {}},
        {std::string(R"({"pin":"12)") + '\0' + R"(34"})", 400, {}},
    };
    for (const auto& c : cases) {
        auto result = pm::read_create_room_request(c.body);
        if (c.status == 0) {
            // Stops the test before std::get, which would throw on the other alternative.
            ASSERT_TRUE(std::holds_alternative<pm::CreateRoomRequest>(result)) << c.body;
            EXPECT_EQ(std::get<pm::CreateRoomRequest>(result).pin, c.pin) << c.body;
        } else {
            ASSERT_TRUE(std::holds_alternative<pm::BodyRejection>(result)) << c.body;
            const auto& r = std::get<pm::BodyRejection>(result);
            EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.text;
            // The opening words go with the status, so a change to either has to keep the pair
            // together.
            EXPECT_TRUE(r.text.starts_with(c.status == 400 ? "Failed to parse the request body as JSON"
                                                           : "Failed to deserialize the JSON body into the target type"))
                << r.text;
        }
    }
}

TEST(CreateRoomBody, NestingIsLimited) {
    // Builds a body that is valid apart from its depth: nest(2) gives {"pin":"1234","x":[[]]}. A
    // refusal can therefore only come from the nesting.
    auto nest = [](std::size_t depth) {
        return R"({"pin":"1234","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(std::holds_alternative<pm::CreateRoomRequest>(pm::read_create_room_request(nest(100))));
    // A parser that recursed without a limit could exhaust the stack on 100,000 levels. The limit
    // also applies to "x", a field that the request does not use.
    auto deep = pm::read_create_room_request(nest(100000));
    ASSERT_TRUE(std::holds_alternative<pm::BodyRejection>(deep));
    EXPECT_EQ(std::get<pm::BodyRejection>(deep).status, 400u);
    EXPECT_NE(std::get<pm::BodyRejection>(deep).text.find("recursion limit exceeded"), std::string::npos);
}

TEST(RoomApi, PinIsFourAsciiDigits) {
    EXPECT_TRUE(pm::is_valid_pin("0000"));
    EXPECT_TRUE(pm::is_valid_pin("1234"));
    using namespace std::string_literals;
    // std::string literals, so that a NUL does not cut the text short.
    for (const std::string& bad :
         {"123"s, "12345"s, "12 4"s, "abcd"s, "١٢٣٤"s, " 1234"s, "12\0" "4"s, "123\0"s, "\0" "123"s}) {
        // The literals with a NUL are written in two pieces because "\04" and "\012" would be read
        // as single octal escapes. "12\0" "4" is exactly four bytes long, so its length alone does
        // not refuse it. The non-ASCII digits are four characters but eight bytes.
        EXPECT_FALSE(pm::is_valid_pin(bad)) << bad;
    }
}

TEST(StaticFiles, PathsNeverLeaveTheFolder) {
    struct Case {
        // The part of the request path after the folder's own prefix, still percent-encoded.
        std::string rest;
        std::optional<std::string> path;
    } cases[] = {
        {"", ""},
        {"/", ""},
        {"/theme.css", "theme.css"},
        {"/fonts/inter.woff2", "fonts/inter.woff2"},
        {"/fonts//./inter.woff2", "fonts/inter.woff2"},
        {"/a%20b.txt", "a b.txt"},
        {"/%D0%B0.txt", "\xD0\xB0.txt"},
        {"/../secret", std::nullopt},
        {"/fonts/../../secret", std::nullopt},
        {"/%2e%2e/secret", std::nullopt},
        {"/%2E%2E/secret", std::nullopt},
        {"/..%2fsecret", std::nullopt},
        {"/..%2Fsecret", std::nullopt},
        {"/..%5csecret", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/%FF", std::nullopt},
    };
    for (const auto& c : cases) {
        // The ".." check has to see the decoded text, or "%2e%2e" and "..%2f" would slip through
        // as ordinary names. Backslash, NUL and invalid UTF-8 are refused too, while empty and "."
        // segments are dropped: "/fonts//./inter.woff2" becomes "fonts/inter.woff2".
        auto p = pm::safe_relative_path(c.rest);
        // Comparing presence first means that c.path is dereferenced below only when it holds a
        // value.
        ASSERT_EQ(p.has_value(), c.path.has_value()) << c.rest;
        if (p) {
            EXPECT_EQ(p->string(), *c.path) << c.rest;
        }
    }
}

TEST(StaticFiles, ContentTypeByExtension) {
    struct Case {
        const char* file;
        const char* type;
    } cases[] = {
        {"a.js", "text/javascript"},   {"a.MJS", "text/javascript"},  {"index.html", "text/html"},
        {"a.css", "text/css"},         {"a.json", "application/json"}, {"a.svg", "image/svg+xml"},
        {"a.woff2", "font/woff2"},     {"a.png", "image/png"},        {"a.wasm", "application/wasm"},
        {"noext", "application/octet-stream"}, {"a.unknown", "application/octet-stream"},
    };
    // The extension is compared without regard to case, and a missing or unknown one gives the
    // generic binary type.
    for (const auto& c : cases) EXPECT_EQ(pm::content_type_for(c.file), c.type) << c.file;
}

TEST(Router, TargetPathOfOriginAndAbsoluteForms) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/s/x?y=1", "/s/x"},
        {"/", "/"},
        {"http://h/api/config", "/api/config"},
        {"HTTPS://h:8443/a/b?c", "/a/b"},
        {"http://h", "/"},
        {"http://h?x=1", "/"},
        {"*", "*"},
        {"://h/x", "://h/x"},
        {"a b://h/x", "a b://h/x"},
    };
    // A target is cut as an absolute URL only if a valid scheme stands before "://". An empty
    // scheme or one with a blank leaves the text unchanged. A query straight after the host still
    // gives "/".
    for (auto [target, path] : cases) EXPECT_EQ(pm::target_path(target), path) << target;
}

TEST(Router, PathParametersMethodsAndFolders) {
    pm::Router router;
    // The tests only call match, which picks a route without running its handler, so an empty
    // reply is enough.
    pm::Handler h = [](pm::Exchange&) -> boost::asio::awaitable<pm::Reply> { co_return pm::empty_response(pm::http::status::ok); };
    router.add(pm::http::verb::get, "/s/{room_id}", h);
    router.add(pm::http::verb::post, "/api/rooms", h);
    router.add(pm::http::verb::get, "/host/", h);
    router.add_static("/host/assets", "/srv/assets");

    auto m = router.match(pm::http::verb::get, "/s/a%20b?x=1");
    ASSERT_TRUE(std::holds_alternative<pm::RouteHit>(m));
    // The parameter arrives decoded and without the query: "a%20b?x=1" becomes "a b".
    EXPECT_EQ(std::get<pm::RouteHit>(m).params, std::vector<std::string>{"a b"});
    // HEAD was never registered; it is served by the GET route.
    EXPECT_TRUE(std::holds_alternative<pm::RouteHit>(router.match(pm::http::verb::head, "/s/x")));
    // A parameter needs at least one character and covers a single segment, as the next check
    // shows.
    EXPECT_TRUE(std::holds_alternative<pm::NotFound>(router.match(pm::http::verb::get, "/s/")));
    EXPECT_TRUE(std::holds_alternative<pm::NotFound>(router.match(pm::http::verb::get, "/s/x/y")));
    // Kept apart from NotFound so that the caller can answer 400 instead of 404.
    EXPECT_TRUE(std::holds_alternative<pm::BadPath>(router.match(pm::http::verb::get, "/s/%FF")));
    // A route whose handler does not read the parameter takes any segment, undecoded.
    router.add(pm::http::verb::get, "/v/{room_id}", h, pm::PathParams::Unread);
    auto unread = router.match(pm::http::verb::get, "/v/%FF");
    ASSERT_TRUE(std::holds_alternative<pm::RouteHit>(unread));
    // The raw segment is not handed over either, so such a handler cannot use an undecoded id by
    // mistake.
    EXPECT_TRUE(std::get<pm::RouteHit>(unread).params.empty());
    auto not_allowed = router.match(pm::http::verb::get, "/api/rooms");
    ASSERT_TRUE(std::holds_alternative<pm::MethodNotAllowed>(not_allowed));
    EXPECT_EQ(std::get<pm::MethodNotAllowed>(not_allowed).allow, "POST");
    // HEAD follows GET only; a route with just POST refuses it.
    EXPECT_TRUE(std::holds_alternative<pm::MethodNotAllowed>(router.match(pm::http::verb::head, "/api/rooms")));
    auto folder = router.match(pm::http::verb::get, "/host/assets/app.js");
    ASSERT_TRUE(std::holds_alternative<pm::StaticHit>(folder));
    // The rest keeps its leading slash, the form that safe_relative_path is tested with above.
    EXPECT_EQ(std::get<pm::StaticHit>(folder).rest, "/app.js");
    EXPECT_TRUE(std::holds_alternative<pm::StaticHit>(router.match(pm::http::verb::get, "/host/assets")));
    // The prefix must end at a segment border, so "/host/assetsx" does not fall into the folder.
    EXPECT_TRUE(std::holds_alternative<pm::NotFound>(router.match(pm::http::verb::get, "/host/assetsx")));
    EXPECT_TRUE(std::holds_alternative<pm::MethodNotAllowed>(router.match(pm::http::verb::post, "/host/assets/app.js")));
    EXPECT_TRUE(std::holds_alternative<pm::NotFound>(router.match(pm::http::verb::get, "/nothing")));
}

TEST(Downloads, VersionFromFileName) {
    struct Case {
        const char* path;
        // An empty version and no version are different results: the first means that the name
        // fitted the pattern.
        std::optional<std::string> version;
    } cases[] = {
        {"/x/dist/Parlowind-Setup-0.3.1.exe", "0.3.1"},
        {"dist/parlowind-0.3.0-win64.zip", "0.3.0"},
        {"Parlowind-Setup-.exe", ""},                 // exactly 20 bytes: the empty version
        {"Parlowind-Setup-0.3.1.EXE", std::nullopt},
        {"parlowind-setup-0.3.1.exe", std::nullopt},
        {"parlowind-0.3.0-WIN64.zip", std::nullopt},
        {"Parlowind-Setup.exe", std::nullopt},
        {"a.exe", std::nullopt},
        {"dist/Parlowind-Setup-0.3.1.run", "0.3.1"},
        {"parlowind-0.3.0-linux-x86_64.zip", "0.3.0"},
        {"Parlowind-Setup-0.3.1.RUN", std::nullopt},
        {"parlowind-0.3.0-linux-x86_64.zip.sig", std::nullopt},
    };
    // Case matters here even in the extension, while matches_download_name accepts ".EXE" or
    // ".ZIP". A file can thus be offered without a version being read from its name.
    for (const auto& c : cases) EXPECT_EQ(pm::version_from_file_name(c.path), c.version) << c.path;
    EXPECT_EQ(std::string("Parlowind-Setup-.exe").size(), 20u);
    // Prefix "parlowind-" and suffix "-win64.zip" take ten bytes each. Here they would have to
    // share the hyphen, so a check of both ends without a length check would accept the name and
    // compute a negative version length.
    EXPECT_EQ(pm::version_from_file_name("parlowind-win64.zip"), std::nullopt);  // 19 bytes
}

TEST(Downloads, NameRules) {
    EXPECT_TRUE(pm::matches_download_name("parlowind-1.0-win64.zip", pm::kZipPattern));
    // Only the extension ignores case; the prefix must match exactly, as the capital P two lines
    // below shows.
    EXPECT_TRUE(pm::matches_download_name("parlowind-1.0-win64.ZIP", pm::kZipPattern));
    EXPECT_TRUE(pm::matches_download_name("parlowind-anything.zip", pm::kZipPattern));
    EXPECT_FALSE(pm::matches_download_name("Parlowind-1.0-win64.zip", pm::kZipPattern));
    // The extension must end the name, which keeps out longer endings such as ".zipx" or ".part".
    EXPECT_FALSE(pm::matches_download_name("parlowind-1.0-win64.zipx", pm::kZipPattern));
    EXPECT_FALSE(pm::matches_download_name("parlowind-1.0", pm::kZipPattern));
    EXPECT_TRUE(pm::matches_download_name("Parlowind-Setup-2.exe", pm::kInstallerPattern));
    EXPECT_FALSE(pm::matches_download_name("parlowind-setup-2.exe", pm::kInstallerPattern));
    // The Linux names.
    EXPECT_TRUE(pm::matches_download_name("parlowind-1.0-linux-x86_64.zip", pm::kZipPattern));
    EXPECT_FALSE(pm::matches_download_name("parlowind-1.0-linux-x86_64.zip.sig", pm::kZipPattern));
    EXPECT_TRUE(pm::matches_download_name("Parlowind-Setup-2.run", pm::kInstallerPattern));
    EXPECT_TRUE(pm::matches_download_name("Parlowind-Setup-2.RUN", pm::kInstallerPattern));
    EXPECT_FALSE(pm::matches_download_name("Parlowind-Setup-2.run.part", pm::kInstallerPattern));
    EXPECT_FALSE(pm::matches_download_name("parlowind-2.run", pm::kZipPattern));
}

namespace {

// Creates a file or folder and then sets its modification time, in whole seconds, so the order of
// age does not depend on how fast the test runs.
void touch(const std::filesystem::path& p, std::time_t mtime, bool folder = false) {
    if (folder) {
        std::filesystem::create_directories(p);
    } else {
        // The temporary stream is closed at the end of this statement. A write still pending after
        // utime would replace the chosen time.
        std::ofstream(p) << p.filename().string();
    }
    struct utimbuf t {mtime, mtime};
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

}  // namespace

TEST(Downloads, NewestCandidateWins) {
    parlowind::testing::TempDir root;
    auto dist = root.path() / "dist";
    std::filesystem::create_directories(dist);
    // An existing but empty folder gives no result, not an error.
    EXPECT_EQ(pm::find_download(root.path()), std::nullopt);
    touch(dist / "parlowind-0.1-win64.zip", 1000);
    touch(dist / "parlowind-0.3-win64.ZIP", 3000);
    // This file and the next are the newest of all, so they would win if the name rules were not
    // applied before the times are compared.
    touch(dist / "Parlowind-0.9-win64.zip", 9000);  // prefix case differs
    touch(dist / "parlowind-0.9-win64.zip.part", 9000);
    touch(dist / "Parlowind-Setup-1.exe", 1000);
    touch(dist / "Parlowind-Setup-2.exe", 2000, true);  // a folder is a candidate too
    ::unsetenv("PARLOWIND_DOWNLOAD");
    ::unsetenv("PARLOWIND_INSTALLER");
    // Of the two matching names, time 3000 beats 1000, with the extension in capitals.
    EXPECT_EQ(pm::find_download(root.path()), dist / "parlowind-0.3-win64.ZIP");
    EXPECT_EQ(pm::find_installer(root.path()), dist / "Parlowind-Setup-2.exe");

    // A named existing file wins whatever its name; a missing one is ignored.
    touch(root.path() / "any.bin", 1);
    ::setenv("PARLOWIND_DOWNLOAD", (root.path() / "any.bin").c_str(), 1);
    // The named file has time 1 and a name that fits no pattern, so neither rule is applied to it.
    EXPECT_EQ(pm::find_download(root.path()), root.path() / "any.bin");
    ::setenv("PARLOWIND_DOWNLOAD", (root.path() / "missing.zip").c_str(), 1);
    // A stale setting leads back to the normal search instead of leaving nothing to offer.
    EXPECT_EQ(pm::find_download(root.path()), dist / "parlowind-0.3-win64.ZIP");
    ::unsetenv("PARLOWIND_DOWNLOAD");
}

TEST(Downloads, EqualTimesKeepTheFirstListed) {
    parlowind::testing::TempDir root;
    auto dist = root.path() / "dist";
    std::filesystem::create_directories(dist);
    touch(dist / "parlowind-a.zip", 5000);
    touch(dist / "parlowind-b.zip", 5000);
    std::optional<std::filesystem::path> first;
    // The order of a directory listing is unspecified, so the expected file is taken from a
    // listing of the same folder and not assumed to be "parlowind-a.zip".
    for (const auto& e : std::filesystem::directory_iterator(dist)) {
        if (!first) first = e.path();
    }
    // Holds only if a later candidate must be strictly newer to replace the current one.
    EXPECT_EQ(pm::find_download(root.path()), first);
}

TEST(Pages, AttachmentHeaderAndShownPath) {
    EXPECT_EQ(pm::attachment_header("/d/parlowind-1-win64.zip"), "attachment; filename=\"parlowind-1-win64.zip\"");
    // A tab is the one control character shown here to pass into the header unchanged.
    EXPECT_EQ(pm::attachment_header("/d/a\tb.zip"), "attachment; filename=\"a\tb.zip\"");
    EXPECT_EQ(pm::attachment_header("/d/a\"b.zip"), "attachment; filename=\"a\"b.zip\"");  // unescaped, as offered
    // A line break would end the header line early, so there is no header at all instead of a
    // repaired name.
    EXPECT_EQ(pm::attachment_header("/d/a\nb.zip"), std::nullopt);
    // The literal is split because "\x7fb" would be read as one longer hex escape.
    EXPECT_EQ(pm::attachment_header("/d/a\x7f" "b.zip"), std::nullopt);
    // A name that is not valid UTF-8 is replaced by a fixed one, so the download can still be
    // offered.
    EXPECT_EQ(pm::attachment_header("/d/\xFF.zip"), "attachment; filename=\"parlowind\"");
    // The bytes EF BF BD are U+FFFD, put in place of the invalid byte; the rest of the path stays
    // as it is.
    EXPECT_EQ(pm::display_path("/r/\xFFx/a.html"), "/r/\xEF\xBF\xBDx/a.html");
    EXPECT_EQ(pm::display_path("/r/Лицензии.html"), "/r/Лицензии.html");
}
