/*
 * Checks how a DTLS fingerprint is read from an SDP text and how two of them become the short code
 * that both sides of a session can compare. The tests build descriptions with a chosen fingerprint
 * part, first pin down the normalised form that sdp_fingerprint returns, then feed such
 * descriptions to session_sas. Expected codes come from the external sha256sum program, so the
 * hashing is compared with an independent implementation. The tests share only constants and
 * helpers, so their order does not matter.
 */
#include "rtc/verification_code.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/test_env.hpp"

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;

// An offer as a browser writes it: session-level lines, then media sections.
std::string offer(const std::string& fingerprint_lines, const std::string& eol) {
    // The @FP@ entry is swapped for the caller's text without adding eol, so that text must bring
    // its own line endings; an empty string leaves no line at all.
    std::string lines[] = {
        "v=0",
        "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
        "s=-",
        "t=0 0",
        "a=group:BUNDLE 0 1",
        "a=extmap-allow-mixed",
        "a=msid-semantic: WMS",
        "m=video 9 UDP/TLS/RTP/SAVPF 102",
        "c=IN IP4 0.0.0.0",
        "a=rtcp:9 IN IP4 0.0.0.0",
        "a=ice-ufrag:fYQp",
        "a=ice-pwd:bQzDmXuQ1rWGvhm3UqnU9ZtP",
        "a=ice-options:trickle",
        "@FP@",
        "a=setup:actpass",
        "a=mid:0",
        "a=rtpmap:102 H264/90000",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
        "a=mid:1",
        "a=sctp-port:5000",
    };
    std::string out;
    for (const auto& l : lines) {
        if (l == "@FP@") {
            out += fingerprint_lines;
        } else {
            out += l + eol;
        }
    }
    return out;
}

// Lower case with colons and no line ending: 32 bytes that normalise to the 64 digits below.
constexpr const char* kFp =
    "a=fingerprint:sha-256 "
    "4d:0e:59:62:8b:1f:9c:33:aa:10:2f:b8:71:c4:6e:d5:90:3a:28:e7:45:bb:0c:f1:66:d2:89:14:7a:e3:c0:5b";
constexpr const char* kFpNormalised = "4D0E59628B1F9C33AA102FB871C46ED5903A28E745BB0CF166D289147AE3C05B";

std::string sha256_hex_by_tool(const std::string& bytes) {
    testing::TempDir dir;
    auto path = dir.path() / "input";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sha256sum opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    testing::ChildProcess p({"sha256sum", path.string()});
    EXPECT_EQ(p.wait_exit(10s), 0);
    std::string out = p.stdout_text();
    // sha256sum prints the digest first and the file name after it, so the first 64 characters are
    // the 32 bytes in lower-case hex.
    std::string hex = out.substr(0, 64);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

TEST(SdpFingerprint, ReadsCrlfAndLfDescriptionsAlike) {
    auto crlf = sdp_fingerprint(offer(std::string(kFp) + "\r\n", "\r\n"));
    auto lf = sdp_fingerprint(offer(std::string(kFp) + "\n", "\n"));
    ASSERT_TRUE(crlf.has_value());
    EXPECT_EQ(*crlf, kFpNormalised);
    EXPECT_EQ(lf, crlf);
}

TEST(SdpFingerprint, Table) {
    struct Case {
        const char* name;
        std::string sdp;
        std::optional<std::string> expected;
    };
    // Splitting "\xC3\x89" from "AB" is required: a hex escape takes every hex digit that follows,
    // so joined they would read as one oversized escape.
    const Case cases[] = {
        {"first of several lines wins",
         offer("a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 CC:DD\r\n", "\r\n"), "AABB"},
        {"sha-1 line skipped for a later sha-256 one",
         offer("a=fingerprint:sha-1 11:22\r\na=fingerprint:sha-256 ab:cd\r\n", "\r\n"), "ABCD"},
        {"only sha-1", offer("a=fingerprint:sha-1 11:22:33\r\n", "\r\n"), std::nullopt},
        {"hash name in capitals", offer("a=fingerprint:SHA-256 AB:CD\r\n", "\r\n"), std::nullopt},
        {"no fingerprint", offer("", "\r\n"), std::nullopt},
        {"empty description", "", std::nullopt},
        {"prefix without value is too short", "a=fingerprint:sha-256\r\n", std::nullopt},
        {"repeated prefix removed", "a=fingerprint:sha-256 a=fingerprint:sha-256 ab:01\n", "AB01"},
        {"last line keeps its carriage return", "v=0\na=fingerprint:sha-256 ab:cd\r", "ABCD\r"},
        {"nothing else checked", "a=fingerprint:sha-256 zz:1 x\n", "ZZ1 X"},
        {"non-ASCII upper-cased", "a=fingerprint:sha-256 \xC3\xA9:ab\n", "\xC3\x89" "AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(sdp_fingerprint(c.sdp), c.expected) << c.name;
}

TEST(PushHexUpper, TwoDigitsPerByte) {
    std::string out = "x";
    // The explicit length keeps the leading zero byte, at which a plain C string would end; the
    // initial "x" shows that digits are appended.
    push_hex_upper(std::string_view("\x00\x0f\xa0\xff", 4), out);
    EXPECT_EQ(out, "x000FA0FF");
}

TEST(SessionSas, OrdersFingerprintsAndMatchesSha256sum) {
    // ABCDEE sorts before ABCDEF, so the digest is over "ABCDEEABCDEF" either way round.
    std::string local = offer("a=fingerprint:sha-256 ab:cd:ef\r\n", "\r\n");
    std::string remote = offer("a=fingerprint:sha-256 AB:CD:EE\n", "\n");
    std::string hex = sha256_hex_by_tool("ABCDEEABCDEF");
    auto code = session_sas(local, remote);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, hex.substr(0, 4) + "\u00B7" + hex.substr(4, 4));
    EXPECT_EQ(session_sas(remote, local), code);
}

TEST(SessionSas, OrderRuleIsByUnsignedBytesThenLength) {
    struct Case {
        std::string a, b, joined;
    };
    // As a signed char 0xC3 is -61 and would sort before 'Z' (90); as an unsigned byte it is 195
    // and sorts after it.
    const Case cases[] = {
        {"Z0", "\xC3\x89" "0", "Z0\xC3\x89" "0"},  // byte 0xC3 sorts after 'Z'
        {"ABCD", "ABC", "ABCABCD"},                // a prefix comes first
        {"AB", "AB", "ABAB"},                      // equal
    };
    for (const auto& c : cases) {
        std::string hex = sha256_hex_by_tool(c.joined);
        std::string expected = hex.substr(0, 4) + "\u00B7" + hex.substr(4, 4);
        std::string la = "a=fingerprint:sha-256 " + c.a + "\n";
        std::string lb = "a=fingerprint:sha-256 " + c.b + "\n";
        EXPECT_EQ(session_sas(la, lb), expected) << c.joined;
        // The swapped call must give the same code, since each side passes its own description as
        // the local one.
        EXPECT_EQ(session_sas(lb, la), expected) << c.joined;
    }
}

TEST(SessionSas, CodeShape) {
    auto code = session_sas(offer(std::string(kFp) + "\r\n", "\r\n"), offer("a=fingerprint:sha-256 01:02\n", "\n"));
    ASSERT_TRUE(code.has_value());
    // Four digits, two bytes of UTF-8 for U+00B7 and four digits make 10, so the second half
    // starts at index 6.
    ASSERT_EQ(code->size(), 10u);  // 9 characters, the dot takes two bytes
    EXPECT_EQ(code->substr(4, 2), "\u00B7");
    for (char c : code->substr(0, 4) + code->substr(6)) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << *code;
}

TEST(SessionSas, NoCodeWithoutBothFingerprints) {
    std::string with = offer(std::string(kFp) + "\r\n", "\r\n");
    // This description is well formed but has no sha-256 line, so it must count as missing just
    // like an empty one.
    std::string sha1_only = offer("a=fingerprint:sha-1 11:22\r\n", "\r\n");
    EXPECT_EQ(session_sas(with, ""), std::nullopt);
    EXPECT_EQ(session_sas("", with), std::nullopt);
    EXPECT_EQ(session_sas(with, sha1_only), std::nullopt);
    EXPECT_EQ(session_sas("", ""), std::nullopt);
}

}  // namespace
}  // namespace parlowind::rtc
