/*
 * Checks the update code's text rules without a server: which versions may stand in an installer's
 * file name, how a link is joined to the server's address, and how the answer to an update check
 * is read. The cases sit in tables and a failure prints its input, so a new rule is mostly one
 * more row.
 */
#include <gtest/gtest.h>

#include "app/update.hpp"

namespace parlowind::app {
namespace {

TEST(UpdateRules, VersionMustBeOneFileName) {
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL and what follows it; a plain "a\0b" would be cut to "a". The
    // length limit counts the fixed parts too: "Parlowind-Setup-" is 16 bytes and ".run" 4, so 235
    // more make 255 and 236 are one too many.
    struct Case {
        std::string version;
        bool usable;
    } cases[] = {
        {"0.3.0", true},
        {"1.2.3-beta+5", true},
        {"версия 2", true},
        {"...", true},  // "Parlowind-Setup-....run" is one ordinary name
        {"", true},
        {"..", false},
        {".", false},
        {"..\\x", false},
        {"../x", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:x", false},
        {"a*b", false},
        {"a?b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\0b"s, false},
        {std::string(235, '1'), true},  // the whole name is 255 bytes
        {std::string(236, '1'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_single_file_name(c.version), c.usable) << '"' << c.version << '"';
    EXPECT_EQ(installer_file_name("0.3.0"), "Parlowind-Setup-0.3.0.run");
}

TEST(UpdateRules, LinkFollowsTheServerUnlessItIsFull) {
    struct Case {
        const char* server;
        const char* link;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:8095", "/download/setup", "http://127.0.0.1:8095/download/setup"},
        {"https://example.org", "/download", "https://example.org/download"},
        {"http://127.0.0.1:8095", "https://cdn.example.org/Parlowind-Setup-1.run", "https://cdn.example.org/Parlowind-Setup-1.run"},
        {"http://127.0.0.1:8095", "http://other:1/x", "http://other:1/x"},
        {"http://127.0.0.1:8095", "HTTP://other:1/x", "http://127.0.0.1:8095HTTP://other:1/x"},  // case-sensitive
        {"http://127.0.0.1:8095", "download", "http://127.0.0.1:8095download"},               // nothing added
    };
    for (const auto& c : cases) EXPECT_EQ(installer_link(c.server, c.link), c.expected) << c.link;
}

TEST(UpdateRules, AnswerMembersAreTakenWhenTheyAreStrings) {
    // Valid JSON of an unexpected shape is no error: a member that is missing or not a string is
    // left unset, hence the rows that expect `{}`.
    struct Case {
        const char* body;
        UpdateInfo expected;
    } cases[] = {
        {R"({"latest_version":"0.3.0","update_url":"/download/setup","version":"0.2.0"})", {"0.3.0", std::nullopt, "/download/setup"}},
        {R"({"latest_version":3})", {}},
        {R"({"latest_version":null,"update_url":"https://example.org/x"})", {std::nullopt, std::nullopt, "https://example.org/x"}},
        {R"({"error":"room_not_found"})", {}},
        {R"(["0.3.0"])", {}},
        {R"("0.3.0")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_update_answer(c.body), c.expected) << c.body;

    // Text that does not parse (nothing, a web page, an object cut short) gives an error and
    // neither member.
    for (const char* body : {"", "<html>502</html>", "{\"latest_version\":"}) {
        auto info = read_update_answer(body);
        EXPECT_FALSE(info.latest || info.url) << body;
        ASSERT_TRUE(info.error) << body;
        // Just the prefix is compared; the detail after it is left open.
        EXPECT_TRUE(info.error->starts_with("error decoding response body: ")) << *info.error;
    }
}

}  // namespace
}  // namespace parlowind::app
