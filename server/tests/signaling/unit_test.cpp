// The pure parts of the endpoint: query, upgrade checks, message reading and writing,
// grace parsing, and the login rules over an in-memory room.
#include <random>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "signaling/admission.hpp"
#include "signaling/connection.hpp"
#include "signaling/messages.hpp"
#include "signaling/relay.hpp"

using namespace parlowind::signaling;
using parlowind::rooms::ClientHandle;
using parlowind::rooms::KillSwitch;
using parlowind::rooms::Outbox;
using parlowind::rooms::OutMessage;
using parlowind::rooms::Room;
namespace http = boost::beast::http;

TEST(WsQuery, ParsesFormEncoding) {
    struct Case {
        // An empty `error` marks a row that must parse; only then are `role` and `token` compared.
        // An empty optional means the field was absent, which differs from present but empty: the
        // query "role" alone yields a role of "".
        const char* query;
        std::optional<std::string> role, token;
        std::string error;
    };
    // In "token=a%2Bb+c" the escape %2B becomes a plus and the bare plus a space, giving "a+b c".
    // Broken escapes such as "%zz%4" stay as written. Repeating an unknown field like `x` is
    // accepted, while a second `role` or `token` fails the parse. In the last row both are
    // repeated, and the error names `token` because its second occurrence comes first.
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
        // A failed parse must leave no query at all, so there is nothing further to compare for
        // these rows.
        if (!c.error.empty()) {
            EXPECT_FALSE(r.query) << c.query;
            EXPECT_EQ(r.error, c.error) << c.query;
            continue;
        }
        // A fatal check, because the next two lines dereference the query.
        ASSERT_TRUE(r.query) << c.query;
        EXPECT_EQ(r.query->role, c.role) << c.query;
        EXPECT_EQ(r.query->token, c.token) << c.query;
    }
}

// Starts from one request that passes and then spoils a single thing at a time, so each status and
// message can be traced to the one header or method that was changed.
TEST(UpgradeCheck, RefusalsInOrder) {
    // The 11 is Beast's number for HTTP/1.1: major version times ten plus minor.
    auto make = [](http::verb verb, std::map<std::string, std::string> headers) {
        http::request<http::string_body> req{verb, "/ws/x", 11};
        for (auto& [k, v] : headers) req.set(k, v);
        return req;
    };
    // The accepted values are deliberately not in their plainest form: "upgrade" is found inside a
    // comma-separated Connection list, and both it and "WebSocket" match regardless of case.
    std::map<std::string, std::string> full = {{"Connection", "keep-alive, Upgrade"},
                                               {"Upgrade", "WebSocket"},
                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                               {"Sec-WebSocket-Version", "13"}};
    // An empty result means the request may go on to the handshake; a filled one holds the status
    // and body to answer with.
    EXPECT_FALSE(check_upgrade_request(make(http::verb::get, full)));
    // Flattens the optional refusal into a comparable pair. A request that was accepted by mistake
    // turns into (0, ""), which fails the comparison with a readable message instead of
    // dereferencing an empty optional.
    auto refusal = [&](http::verb verb, std::map<std::string, std::string> headers) {
        auto r = check_upgrade_request(make(verb, headers));
        return r ? std::make_pair(static_cast<int>(r->status), r->body) : std::make_pair(0, std::string());
    };
    EXPECT_EQ(refusal(http::verb::head, full), std::make_pair(405, std::string("Request method must be `GET`")));
    // Works on a copy, so `full` stays complete for the cases that follow.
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
    // Over HTTP/2 only an extended CONNECT could be a WebSocket request, and none is offered.
    auto h2 = make(http::verb::get, full);
    // Version 20 is HTTP/2.0 in Beast's numbering. The method is still GET and the HTTP/1.1
    // headers are all present, so the changed answer comes from the version alone.
    h2.version(20);
    auto r = check_upgrade_request(h2);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::make_pair(static_cast<int>(r->status), r->body),
              std::make_pair(405, std::string("Request method must be `CONNECT`")));
    // With CONNECT the method no longer stands in the way, and the refusal moves on to 426,
    // Upgrade Required.
    h2.method(http::verb::connect);
    r = check_upgrade_request(h2);
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<int>(r->status), 426);
}

TEST(UpgradeCheck, AcceptValueForKeysOfAnyLength) {
    // The example of RFC 6455, then keys that are not 24 characters long.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The accept value is the Base64 form of a SHA-1 hash over the key's text plus a fixed suffix,
    // so it is 28 characters long whatever the key's length. These two keys, of 40 characters and
    // of one, must be hashed as they stand rather than turned down for their length.
    EXPECT_EQ(websocket_accept(std::string(40, 'k')), "GVvUU5IihR2eT0KQ2Ib+uuN3v3c=");
    EXPECT_EQ(websocket_accept("x"), "JVxkmtKFjDcI/Pm/AGPEKSN6wT8=");
}

TEST(Origin, ComparedOnlyWhenListedAndText) {
    http::request<http::string_body> req{http::verb::get, "/ws/x", 11};
    std::vector<std::string> allowed = {"https://a.example", "https://b.example"};
    EXPECT_TRUE(origin_allowed(req, allowed));  // no Origin
    req.set(http::field::origin, "https://b.example");
    EXPECT_TRUE(origin_allowed(req, allowed));
    // An empty list switches the comparison off; the same header is checked against two entries
    // one line earlier.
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
    // A shared prefix is not enough; texts of different length are unequal, and an empty one
    // equals only another empty one.
    EXPECT_FALSE(same_secret("abc", "abcd"));
    EXPECT_FALSE(same_secret("", "a"));
}

TEST(Messages, WireFormIsCompactSortedAndUnescaped) {
    // Members come out in alphabetical order because nlohmann::json keeps object members sorted by
    // name. Clients and tests that compare whole texts, as here, depend on that order and on the
    // absence of spaces.
    EXPECT_EQ(msg_joined_host("r1"), R"({"role":"host","room_id":"r1","type":"joined"})");
    EXPECT_EQ(msg_joined_viewer(), R"({"role":"viewer","type":"joined"})");
    EXPECT_EQ(msg_type_only("viewer_ready"), R"({"type":"viewer_ready"})");
    EXPECT_EQ(msg_auth_error("pin_invalid", pin_invalid_message(3)),
              R"({"code":"pin_invalid","message":"Неверный PIN. Осталось попыток: 3","type":"auth_error"})");
    EXPECT_EQ(msg_login_expected(), R"({"message":"Ожидалось сообщение viewer_join","type":"error"})");
    EXPECT_EQ(to_wire(nlohmann::json{{"b", "a\"\\\n\x01/é"}, {"a", 1}}), "{\"a\":1,\"b\":\"a\\\"\\\\\\n\\u0001/é\"}");
}

TEST(Messages, InspectReadsTopLevelTypeAndPin) {
    // `type` and `pin` are empty both when the member is absent and when its value is not a
    // string, so {"pin":1234} reads the same as no PIN.
    struct Case {
        std::string text;
        bool json;
        std::optional<std::string> type, pin;
    };
    // When a name repeats, the last value decides, even if it is no string: "a" followed by 7
    // leaves no type, 7 followed by "b" gives "b". Nesting may reach 128 levels and an enclosing
    // object counts as one, so 127 arrays inside it pass and 128 fail. Numbers must stay finite as
    // a double: 308 nines pass, 309 overflow, and 0.0001e312 passes because it equals 1e308. Rows
    // holding a NUL give their length explicitly, since a plain literal would be cut at that byte.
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
        {R"({"a":)" + std::string(127, '[') + std::string(127, ']') + R"(,"type":"deep"})", true, "deep", std::nullopt},
        {R"({"a":)" + std::string(128, '[') + std::string(128, ']') + R"(,"type":"deep"})", false, std::nullopt, std::nullopt},
        {std::string(100000, '['), false, std::nullopt, std::nullopt},
        // Escapes are decoded, in member names too.
        {R"({"typ\u0065":"a\"b\\c\/d\b\f\n\r\t","pin":"\u00e9\ud83d\ude00"})", true, "a\"b\\c/d\b\f\n\r\t", "é\U0001F600"},
        {R"({"type":"a\u0000b"})", true, std::string("a\0b", 3), std::nullopt},
        {R"({"t\u0079pe":"x","type":"y","pin":"1","pin":"2"})", true, "y", "2"},
        // Well-formed UTF-8 only.
        {"{\"type\":\"\xD0\xBF\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}", true, "\xD0\xBF\xE2\x82\xAC\xF0\x9F\x98\x80\x7F", std::nullopt},
        {"\"\xC0\x80\"", false, std::nullopt, std::nullopt},          // overlong NUL
        {"\"\xC1\xBF\"", false, std::nullopt, std::nullopt},          // overlong
        {"\"\xE0\x9F\xBF\"", false, std::nullopt, std::nullopt},      // overlong, three bytes
        {"\"\xED\xA0\x80\"", false, std::nullopt, std::nullopt},      // a surrogate
        {"\"\xF0\x8F\xBF\xBF\"", false, std::nullopt, std::nullopt},  // overlong, four bytes
        {"\"\xF4\x90\x80\x80\"", false, std::nullopt, std::nullopt},  // above U+10FFFF
        {"\"\xF5\x80\x80\x80\"", false, std::nullopt, std::nullopt},
        {"\"\x80\"", false, std::nullopt, std::nullopt},              // a lone continuation byte
        {"\"\xE2\x82\"", false, std::nullopt, std::nullopt},          // cut short
        {"\"\xE2\x82", false, std::nullopt, std::nullopt},
        {"\"\xFF\"", false, std::nullopt, std::nullopt},
        {"\"0123456789abcdef\xE2\x28\xA1 past the first sixteen\"", false, std::nullopt, std::nullopt},
        {"\"0123456789abcdef0123456789abcdef\xF0\x9F\x98\x80 past the first sixteen\"", true, std::nullopt, std::nullopt},
        // Escapes.
        {R"("\ud83d")", false, std::nullopt, std::nullopt},  // half a pair
        {R"("\ude00")", false, std::nullopt, std::nullopt},  // the second half alone
        {R"("\ud83d\u0041")", false, std::nullopt, std::nullopt},
        {R"("\ud83d\ud83d")", false, std::nullopt, std::nullopt},
        {R"("\u00g0")", false, std::nullopt, std::nullopt},
        {R"("\u00e")", false, std::nullopt, std::nullopt},
        {R"("\x41")", false, std::nullopt, std::nullopt},
        {R"("\')", false, std::nullopt, std::nullopt},
        {"\"tab\there\"", false, std::nullopt, std::nullopt},  // control characters unescaped
        {"\"0123456789abcdefnew\nline\"", false, std::nullopt, std::nullopt},
        {std::string("\"a\0b\"", 5), false, std::nullopt, std::nullopt},
        // Numbers: the grammar, and finite as a double.
        {"[0,-0,1,-1,0.5,-0.5e-3,1E3,1e+3,2e-400,123456789012345678901234567890]", true, std::nullopt, std::nullopt},
        {"1.7976931348623157e308", true, std::nullopt, std::nullopt},
        {"1.7976931348623159e308", false, std::nullopt, std::nullopt},  // rounds to infinity
        {"-1e309", false, std::nullopt, std::nullopt},
        {"0.0001e312", true, std::nullopt, std::nullopt},
        {"0e999999999999999999999", true, std::nullopt, std::nullopt},
        {std::string(308, '9'), true, std::nullopt, std::nullopt},
        {std::string(309, '9'), false, std::nullopt, std::nullopt},
        {"01", false, std::nullopt, std::nullopt},
        {"-", false, std::nullopt, std::nullopt},
        {"+1", false, std::nullopt, std::nullopt},
        {"1.", false, std::nullopt, std::nullopt},
        {".5", false, std::nullopt, std::nullopt},
        {"1e", false, std::nullopt, std::nullopt},
        {"1e+", false, std::nullopt, std::nullopt},
        {"1.5.2", false, std::nullopt, std::nullopt},
        {"0x10", false, std::nullopt, std::nullopt},
        {"NaN", false, std::nullopt, std::nullopt},
        {"[Infinity]", false, std::nullopt, std::nullopt},
        // Literals, structure, whitespace.
        {" \t\r\n[true,false,null] \r\n", true, std::nullopt, std::nullopt},
        {"\f[]", false, std::nullopt, std::nullopt},
        {"[tru]", false, std::nullopt, std::nullopt},
        {"nulll", false, std::nullopt, std::nullopt},
        {"truefalse", false, std::nullopt, std::nullopt},
        {"[1,]", false, std::nullopt, std::nullopt},
        {"[,1]", false, std::nullopt, std::nullopt},
        {R"({"a":1,})", false, std::nullopt, std::nullopt},
        {R"({"a" 1})", false, std::nullopt, std::nullopt},
        {R"({a:1})", false, std::nullopt, std::nullopt},
        {R"({"a":1}})", false, std::nullopt, std::nullopt},
        {"[1]]", false, std::nullopt, std::nullopt},
        {"[}", false, std::nullopt, std::nullopt},
        {"{]", false, std::nullopt, std::nullopt},
        {"{} {}", false, std::nullopt, std::nullopt},
        {"   ", false, std::nullopt, std::nullopt},
        {"\xEF\xBB\xBF{\"type\":\"bom\"}", true, "bom", std::nullopt},  // a leading byte order mark is skipped
        {"\xEF\xBB{}", false, std::nullopt, std::nullopt},
        {" \xEF\xBB\xBF{}", false, std::nullopt, std::nullopt},
        // Nothing may follow the value, a NUL byte included.
        {std::string("{\"type\":\"a\"}\0{\"x\":", 18), false, std::nullopt, std::nullopt},
        {std::string("1\0", 2), false, std::nullopt, std::nullopt},
    };
    // Type and pin are compared for refused texts too: a text that stops being JSON halfway must
    // not leave behind members read before the error.
    for (const Case& c : cases) {
        TextInfo info = inspect_text(c.text);
        EXPECT_EQ(info.is_json, c.json) << c.text;
        EXPECT_EQ(info.type, c.type) << c.text;
        EXPECT_EQ(info.pin, c.pin) << c.text;
    }
}

// Texts near real messages, changed a few bytes at a time, against a full parser (texts
// holding a NUL byte are left out: that parser takes a NUL for the end of the input).
TEST(Messages, InspectAgreesWithAFullParserOnMutatedMessages) {
    // Between them the seeds hold escapes, nested objects and arrays, signed and fractional
    // numbers, the three literals, a surrogate pair and raw UTF-8, so small edits land near many
    // different grammar rules.
    const std::vector<std::string> seeds = {
        R"({"type":"offer","sdp":"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"})",
        R"({"type":"candidate","candidate":{"candidate":"candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host","sdpMLineIndex":0,"sdpMid":"0"}})",
        R"({"pin":"1234","type":"viewer_join","n":[1,-2.5e3,true,false,null,{}],"u":"\u00e9\ud83d\ude00 é😀"})",
        R"([{"a":[[]]},"x",0.1,{"type":"inner"}])",
    };
    // Chosen to break or repair JSON: structural characters, the letters of escapes and literals,
    // number characters, pieces of UTF-8 sequences and raw control characters. It must stay free
    // of NUL, or the two parsers would disagree for a reason this test is not about.
    const std::string alphabet = "{}[]\":,\\ u0123456789.eE+-tfnrl\x80\xC3\xA9\xED\xF0\x9F\xFF\t\n";
    // The fixed seed makes a failure repeatable. Using the generator with a plain modulo, rather
    // than a standard distribution, keeps the drawn numbers independent of the library's
    // distribution code.
    std::mt19937 rng(17);
    int valid_count = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string t = seeds[rng() % seeds.size()];
        for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
            // The position may equal the length. That is valid for an insertion, which then
            // appends, but not for erasing or replacing.
            const std::size_t at = rng() % (t.size() + 1);
            const char c = alphabet[rng() % alphabet.size()];
            // 0 inserts, 1 erases, 2 replaces. An erase or replace drawn for the position past the
            // end fails both guarded branches and leaves the text unchanged, so some rounds make
            // fewer edits than drawn.
            const unsigned kind = rng() % 3;
            if (kind == 0) t.insert(at, 1, c);
            else if (at < t.size() && kind == 1) t.erase(at, 1);
            else if (at < t.size()) t[at] = c;
        }
        const TextInfo info = inspect_text(t);
        // `accept` reports validity as a bool without throwing, which makes the `parse` further
        // down free of exceptions for the texts that reach it.
        const bool valid = nlohmann::json::accept(t);
        ASSERT_EQ(info.is_json, valid) << t;
        if (!valid) continue;
        ++valid_count;
        const auto doc = nlohmann::json::parse(t);
        // Gives the full parser's answer in the same form as TextInfo: empty unless the top level
        // is an object with a string member of that name. The tests must run in this order,
        // because indexing a const json object with a missing key is undefined.
        auto member = [&](const char* name) -> std::optional<std::string> {
            if (!doc.is_object() || !doc.contains(name) || !doc[name].is_string()) return std::nullopt;
            return doc[name].get<std::string>();
        };
        ASSERT_EQ(info.type, member("type")) << t;
        ASSERT_EQ(info.pin, member("pin")) << t;
    }
    // Keeps the test from passing while checking little: if nearly all changed texts were invalid,
    // `type` and `pin` would hardly ever be compared.
    EXPECT_GT(valid_count, 1000) << "too few of the changed texts were JSON to compare what is read";
}

TEST(Grace, ParsesSetting) {
    struct Case {
        const char* text;
        std::uint64_t secs;
    };
    // 60 is what unset, empty and malformed settings fall back to. A leading plus and leading
    // zeros are accepted; a minus, a space or a unit is not. The largest 64-bit value is still
    // taken literally, and one more, which no longer fits, falls back to 60 as well.
    const Case cases[] = {{nullptr, 60},   {"", 60},   {"0", 0},     {"+30", 30},  {"-5", 60},
                          {" 30", 60},     {"30s", 60}, {"+", 60},    {"007", 7},   {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", 60}};
    // Streaming a null char pointer is undefined, so the unset case is given a printable name.
    for (const Case& c : cases) EXPECT_EQ(parse_grace_secs(c.text), c.secs) << (c.text ? c.text : "(unset)");
}

TEST(Grace, HugePeriodSaturatesInsteadOfWrapping) {
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(grace_deadline(now, 0), now);
    EXPECT_EQ(grace_deadline(now, 60), now + std::chrono::seconds(60));
    EXPECT_EQ(grace_deadline(now, 18446744073709551615ull), std::chrono::steady_clock::time_point::max());
    // This count still fits in signed 64-bit seconds, so checking the sign alone would let it
    // through; it is the conversion to the clock's finer ticks that would overflow.
    EXPECT_EQ(grace_deadline(now, 9223372036854775807ull), std::chrono::steady_clock::time_point::max());
    // A hundred years, about 3.15 billion seconds, must still lie in the future. With 64-bit
    // nanoseconds the range is roughly 292 years, so this is large but should not wrap into the
    // past.
    EXPECT_GT(grace_deadline(now, 100ull * 365 * 24 * 3600), now);
}

namespace {

// One end of a connection without a socket. The outbox and the handle share a single kill switch,
// so a test can see through `kill` whether the code under test decided to cut this client off. The
// executor belongs to the io_context, which therefore has to be declared before the clients and
// outlive them.
struct Client {
    std::shared_ptr<KillSwitch> kill;
    ClientHandle handle;
    explicit Client(boost::asio::io_context& io) : kill(std::make_shared<KillSwitch>(io.get_executor())) {
        handle = ClientHandle{std::make_shared<Outbox>(io.get_executor(), kill), kill};
    }
    // Empties the queue without running the loop and shows a message that has no text as
    // "<close>". A later call returns only what was pushed since, and calling back() on the result
    // requires that something was.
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
    // The host has to be in its slot, since the lock, the PIN change and the viewer's arrival are
    // all checked through its queue.
    room.host = host.handle;

    // Leaving the PIN out is answered with a request for it and is not counted as a failed
    // attempt.
    EXPECT_EQ(admit_viewer(room, std::nullopt, v1.handle), JoinOutcome::Retry);
    EXPECT_EQ(room.failed_attempts, 0u);
    // Alternates the two kinds of wrong PIN: "0000" when 4 or 2 attempts are left, an empty string
    // when 3 or 1 are. Both must count.
    for (unsigned left : {4u, 3u, 2u, 1u}) {
        EXPECT_EQ(admit_viewer(room, std::string(left % 2 ? "" : "0000"), v1.handle), JoinOutcome::Retry);
    }
    // The fifth wrong PIN locks the room although this client made only one attempt, because the
    // count is kept in the room. The client is told the room is locked, not that it has zero
    // attempts left.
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
    // While the room is locked even the right PIN is refused, and the viewer slot stays empty.
    EXPECT_EQ(admit_viewer(room, std::string("1234"), v2.handle), JoinOutcome::Refused);
    EXPECT_FALSE(room.viewer);

    // Setting a new PIN is what lifts the lock, and it starts the count of failed attempts afresh.
    set_pin(room, std::string("4321"));
    EXPECT_FALSE(room.locked);
    EXPECT_EQ(room.failed_attempts, 0u);
    EXPECT_EQ(host.drain().back(), msg_type_only("pin_updated"));
    EXPECT_EQ(admit_viewer(room, std::string("4321"), v2.handle), JoinOutcome::Joined);
    EXPECT_TRUE(room.viewer && room.viewer->same_as(v2.handle));
    EXPECT_EQ(host.drain(), std::vector<std::string>{msg_type_only("viewer_ready")});
    // v2 holds the slot by now, so a second viewer is refused as busy even with the right PIN.
    EXPECT_EQ(admit_viewer(room, std::string("4321"), v1.handle), JoinOutcome::Refused);
    EXPECT_EQ(v1.drain().back(), msg_auth_error("room_busy", kRoomBusyMessage));
}

TEST(AdmitViewer, RightPinKeepsCountAndClosedRoomRefuses) {
    boost::asio::io_context io;
    Room room("t", std::string("1234"), std::chrono::steady_clock::now());
    Client v(io);
    // Three failures out of five, which a successful login must not wipe out.
    for (int i = 0; i < 3; ++i) admit_viewer(room, std::string("9999"), v.handle);
    EXPECT_EQ(admit_viewer(room, std::string("1234"), v.handle), JoinOutcome::Joined);
    EXPECT_EQ(room.failed_attempts, 3u);
    // Frees the slot by hand; otherwise the next attempt would meet an occupied room instead of
    // the PIN check.
    room.viewer.reset();
    v.drain();
    EXPECT_EQ(admit_viewer(room, std::string("9999"), v.handle), JoinOutcome::Retry);
    // The fourth failure in total leaves 5 - 4 = 1, which shows that the three made before the
    // successful login still count.
    EXPECT_EQ(v.drain().back(), msg_auth_error("pin_invalid", pin_invalid_message(1)));
    // The PIN is right and the slot is empty, so the closed flag is the only thing left that can
    // refuse.
    room.closed = true;
    EXPECT_EQ(admit_viewer(room, std::string("1234"), v.handle), JoinOutcome::Refused);
    EXPECT_EQ(v.drain().back(), msg_auth_error("room_closed", kRoomClosedMessage));
}

TEST(SetPin, OnlyFourDigitStringsSetAPin) {
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    // PINs are kept as text, so the leading zeros of "0042" survive. The second row then shows an
    // unsuitable PIN removing the one already set instead of leaving it. The last row has four
    // digits by eye, but they are not ASCII digits and do not count.
    for (auto [given, kept] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"0042", "0042"}, {"12345", std::nullopt}, {"12a4", std::nullopt}, {std::nullopt, std::nullopt}, {"", std::nullopt},
             {"١٢٣٤", std::nullopt}}) {
        // There is no host in the slot here, so set_pin also has to work with nobody to confirm
        // to.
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
    // The relay takes shared, immutable text, so each message is wrapped before it is handed over.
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
    // A server kind in a nested object is not the message's own type, so this one passes.
    handle_viewer_message(room, viewer.handle, text(R"({"x":{"type":"viewer_ready"}})"));
    handle_viewer_message(room, viewer.handle, text(R"({"type":"ice_candidate","candidate":"a\u0020b"})"));
    EXPECT_EQ(host.drain(), (std::vector<std::string>{R"({"type":"sdp_answer","sdp":"v=0"})", "not json",
                                                      R"({"x":{"type":"viewer_ready"}})",
                                                      R"({"type":"ice_candidate","candidate":"a\u0020b"})"}));
}

// A text that names a server kind is relayed only when the check reads it to its end as JSON:
// a host parser that stops early (at a NUL) or reads deeper could otherwise take it for one.
TEST(ViewerRelay, ServerKindsTheCheckCannotReadToTheEndAreNotRelayed) {
    // 200 levels are beyond the 128 that inspect_text accepts, so these texts do not read as JSON
    // even though their brackets match.
    const std::string deep_open(200, '['), deep_close(200, ']');
    // Built by count, since a literal "\0" converted to a string would come out empty.
    const std::string nul(1, '\0');
    // What is relayed depends on two things together: whether the text mentions a server kind, and
    // whether it can be read to the end. The last row mentions "viewer_left" but reads completely
    // and has another type, so it goes through.
    struct Case {
        std::string text;
        bool relayed;
    } cases[] = {
        {R"({"type":"viewer_ready","x":)" + deep_open + deep_close + "}", false},
        {R"({"type":"viewer_left","x":)" + deep_open + deep_close + "}", false},
        {R"({"type":"viewer_left"})" + nul, false},
        {R"({"type":"room_locked"})" + nul + "anything", false},
        {R"({"type":"pin_updated"} )" + nul, false},
        {R"({"type":"viewer\u005fleft"})" + nul, false},
        // Deep or followed by a NUL, but naming no server kind: relayed unread, as before.
        {R"({"type":"sdp_answer","x":)" + deep_open + deep_close + "}", true},
        {R"({"type":"ice_candidate"})" + nul, true},
        {"not json", true},
        {R"({"type":"sdp_answer","note":"viewer_left"})", true},
    };
    // A new room and new clients for each row keep one row's messages out of the next one's queue.
    for (const Case& c : cases) {
        boost::asio::io_context io;
        Room room("t", std::nullopt, std::chrono::steady_clock::now());
        Client host(io), viewer(io);
        room.host = host.handle;
        room.viewer = viewer.handle;
        handle_viewer_message(room, viewer.handle, std::make_shared<const std::string>(c.text));
        const auto got = host.drain();
        EXPECT_EQ(got.size(), c.relayed ? 1u : 0u) << c.text.substr(0, 40);
        // The size check above is not fatal, so `front` needs its own guard against an empty
        // queue.
        if (c.relayed && !got.empty()) {
            EXPECT_EQ(got.front(), c.text);
        }
    }
}

// A viewer whose text does not fit in its host's queue is the one to go: its kill is fired,
// while the host's queue keeps what it had (and room for the server's own messages).
TEST(ViewerRelay, TextThatDoesNotFitInTheHostsQueueEndsTheViewer) {
    boost::asio::io_context io;
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    Client host(io), viewer(io);
    room.host = host.handle;
    room.viewer = viewer.handle;
    const auto chunk = std::make_shared<const std::string>(std::string(250000, 'm'));
    // 10 MB towards a host that reads nothing.
    for (int i = 0; i < 40; ++i) handle_viewer_message(room, viewer.handle, chunk);
    EXPECT_TRUE(viewer.kill->fired());
    EXPECT_FALSE(host.kill->fired());
    EXPECT_FALSE(host.handle.queue->overflowed());
    // Three MiB is 3,145,728 bytes and twelve chunks come to 3,000,000, so at least thirteen must
    // still be queued: ending the viewer must not throw away what was already accepted for the
    // host.
    EXPECT_GT(host.handle.queue->queued_bytes(), std::size_t{3} << 20);
    // The viewer's end still reaches the host.
    EXPECT_TRUE(release_viewer(room, viewer.handle));
    EXPECT_FALSE(host.kill->fired());
    EXPECT_EQ(host.drain().back(), R"({"type":"viewer_left"})");
}

TEST(HostRegistration, RefusedOnceTheRoomHasEnded) {
    boost::asio::io_context io;
    Room room("t", std::nullopt, std::chrono::steady_clock::now());
    Client host(io), viewer(io), late(io);
    room.viewer = viewer.handle;
    // Comparing with a filled optional checks two things at once: that registration succeeded, and
    // that the value inside is true, here with a viewer already waiting. A plain truth test would
    // also pass for an optional holding false.
    EXPECT_EQ(register_host(room, host.handle), std::optional<bool>(true));
    EXPECT_TRUE(room.host && room.host->same_as(host.handle));
    EXPECT_TRUE(room.host_seen);
    // The slot is emptied first, so the refusal that follows can only come from `closed`.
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
    // This session does not hold the slot, so its end starts no grace period and leaves the epoch
    // alone; counting it would make a running grace task look outdated.
    EXPECT_FALSE(release_host(room, replaced.handle, 60));
    EXPECT_EQ(room.host_epoch, 0u);
    // The epoch goes from 0 to 1 and is handed back with the grace period, so that the task
    // waiting it out can later tell whether its disconnect is still the latest.
    auto grace = release_host(room, host.handle, 60);
    ASSERT_TRUE(grace);
    EXPECT_EQ(grace->epoch, 1u);
    EXPECT_FALSE(room.host);
    EXPECT_EQ(viewer.drain(), std::vector<std::string>{msg_type_only("host_offline")});
    // A closed room gets no grace period, but the disconnect still counts.
    room.host = host.handle;
    // The host was put back by hand, so this is a second real disconnect: the epoch reaches 2 even
    // though no grace period is returned.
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
    // Handles are matched by identity. The end of a viewer that has already lost the slot must not
    // evict its successor.
    EXPECT_FALSE(release_viewer(room, kicked.handle));
    EXPECT_TRUE(room.viewer);
    EXPECT_TRUE(release_viewer(room, viewer.handle));
    EXPECT_FALSE(room.viewer);
    // Exactly one notice after two releases, so the first one told the host nothing.
    EXPECT_EQ(host.drain(), std::vector<std::string>{msg_type_only("viewer_left")});
}

TEST(ScopeExit, RunsWhenTheScopeIsLeftByAnException) {
    int runs = 0;
    try {
        // Unwinding destroys the guard before the handler is entered, so the count is already 1
        // there. The handler itself only keeps the exception from failing the test.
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
    // The task is started for epoch 1 in each row. The first row meets all conditions for ending
    // the room; each later one breaks exactly one of them.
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
        // This shared pointer keeps the room alive after the task has removed it from `rooms`,
        // which the checks at the end rely on.
        auto room = rooms->find(id);
        Client host(io), viewer(io);
        room->viewer = viewer.handle;
        room->host_epoch = c.room_epoch;
        room->closed = c.closed;
        if (c.host_back) room->host = host.handle;
        // The deadline is the present moment, so the wait is over almost at once and the test does
        // not sit through a real grace period.
        boost::asio::co_spawn(io, host_grace_task(rooms, id, room, 1, std::chrono::steady_clock::now()),
                              boost::asio::detached);
        // Returns as soon as the task is done; the 200 ms only cap the run if it does not finish.
        io.run_for(std::chrono::milliseconds(200));
        EXPECT_EQ(rooms->find(id) == nullptr, c.ends);
        // In the "already closed" row the flag was set by the test itself. The viewer still in its
        // slot there shows that the task changed nothing.
        EXPECT_EQ(room->closed, c.ends || c.closed);
        EXPECT_EQ(room->viewer.has_value(), !c.ends);
        if (c.ends) {
            // The order matters: the reason has to be queued before the close, or the viewer would
            // be disconnected without hearing it.
            EXPECT_EQ(viewer.drain(), (std::vector<std::string>{msg_type_only("host_left"), "<close>"}));
        }
    }
}

// The writer's gathering: a producer on the same loop adds one message a turn (as a reader
// relaying a burst does); every message must come out once, in order, in batches that stop
// at the byte budget and never wait for a producer that does not stop.
TEST(WriterBatch, GathersWhatTheLoopAddsInOrderWithinBudgetAndTurns) {
    struct Case {
        const char* name;
        std::size_t queued_first;  // queued before the writer starts
        std::size_t added;         // then one a turn while the writer gathers
        std::size_t size;          // bytes of each text
        bool close_at_end;
        std::size_t first_batch;   // messages the first gathering takes
    };
    // Three of these stay under the budget, at three quarters of it plus 3 bytes, and the fourth
    // goes over. Gathering stops after the message that crosses the line, hence a first batch of
    // 4.
    const std::size_t big = kWriteBatchBytes / 4 + 1;  // four of these pass the budget
    // Far more messages than one gathering has turns, so only the turn limit can end the first
    // batch.
    const std::size_t endless = 100 * kGatherTurns;
    // The first batch is the messages queued beforehand plus one for each turn: 1 + 20 = 21, and 3
    // + 10 plus the close makes 14. These rows assume that the turn limit and the byte budget are
    // not reached first; shrinking either constant can change the expected counts.
    const Case cases[] = {
        {"nothing queued", 0, 0, 10, false, 0},
        {"a lone message", 1, 0, 10, false, 1},
        {"a burst added turn by turn", 1, 20, 200, false, 21},
        {"a burst ending in a close", 3, 10, 200, true, 14},
        {"large texts stop at the budget", 1, 9, big, false, 4},
        {"a producer that never stops", 1, endless, 10, false, 1 + kGatherTurns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto kill = std::make_shared<KillSwitch>(io.get_executor());
        Outbox box(io.get_executor(), kill);
        // Index of the next text to push, shared by the initial fill and the producer so that the
        // numbering runs on without a gap.
        std::size_t next = 0;
        // Starts with the index and is padded to the row's size, so the expected text can be
        // rebuilt from its position alone. `resize` also cuts, so the size has to leave room for
        // the digits and the colon.
        auto text_of = [&](std::size_t i) {
            std::string t = std::to_string(i) + ":";
            t.resize(c.size, 'x');
            return t;
        };
        for (; next < c.queued_first; ++next) box.push(OutMessage::make_text(text_of(next)));
        const std::size_t total = c.queued_first + c.added;
        bool producer_done = false;
        std::vector<std::vector<OutMessage>> batches;
        // The writer and the producer hold references to this iteration's locals. That works
        // because io.run() below returns only after both coroutines have ended.
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                std::vector<OutMessage> batch;
                co_await gather_batch(box, batch);
                if (!batch.empty()) {
                    // Only non-empty batches are recorded, so `batches` stays empty when nothing
                    // was queued.
                    batches.push_back(std::move(batch));
                } else if (producer_done) {
                    // The flag is looked at only after an empty gathering, so messages pushed just
                    // before it was set are still collected.
                    break;
                } else {
                    // Gives the loop a turn. On a single thread, retrying without it could keep
                    // the producer from running at all.
                    co_await boost::asio::post(io, boost::asio::use_awaitable);
                }
            }
        }, boost::asio::detached);
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            while (next < total) {
                box.push(OutMessage::make_text(text_of(next++)));
                // Resuming through the loop's queue spreads the burst out to one message a turn;
                // without it the whole burst would be queued in one go.
                co_await boost::asio::post(io, boost::asio::use_awaitable);
            }
            // There is no suspension between this push and setting the flag, so the writer cannot
            // see the producer as finished while the close is still to come.
            if (c.close_at_end) box.push(OutMessage::make_close());
            producer_done = true;
        }, boost::asio::detached);
        io.run();
        if (c.first_batch == 0) {
            EXPECT_TRUE(batches.empty());
            continue;
        }
        // Fatal, because `front` on an empty list is undefined.
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(batches.front().size(), c.first_batch);
        // Every message was taken once and in order, each batch within the budget (the last
        // message of a batch may pass it).
        std::vector<OutMessage> all;
        for (auto& b : batches) {
            std::size_t bytes = 0;
            // Adds up all messages but the last. Writing the condition as i + 1 < size, not i <
            // size - 1, avoids an unsigned wrap for an empty batch.
            for (std::size_t i = 0; i + 1 < b.size(); ++i) bytes += b[i].size();
            EXPECT_LT(bytes, kWriteBatchBytes);
            for (auto& m : b) all.push_back(std::move(m));
        }
        // Nothing may be left behind once the writer has stopped.
        EXPECT_FALSE(box.try_pop());
        const std::size_t texts = total;
        // Fatal, because the loop below indexes `all` up to this count.
        ASSERT_EQ(all.size(), texts + (c.close_at_end ? 1 : 0));
        for (std::size_t i = 0; i < texts; ++i) {
            // The kind is checked first and fatally, since a close carries no text to dereference
            // on the next line.
            ASSERT_EQ(all[i].kind, OutMessage::Kind::Text);
            EXPECT_EQ(*all[i].text, text_of(i));
        }
        if (c.close_at_end) {
            // The close must come out after all the texts; anything written behind it could no
            // longer be delivered.
            EXPECT_EQ(all.back().kind, OutMessage::Kind::Close);
        }
    }
}
