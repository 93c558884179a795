// Reading a peer's message text: one JSON value and nothing after it, of a sane depth.

#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

std::string nested(const std::string& open, const std::string& close, std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += open;
    for (std::size_t i = 0; i < levels; ++i) out += close;
    return out;
}

// `{"x":…}` whose whole depth, the outer object included, is `levels`.
std::string object_of_depth(std::size_t levels) { return R"({"x":)" + nested("[", "]", levels - 1) + "}"; }

TEST(JsonMessage, OnlyAWholeValueOfASaneDepthIsRead) {
    struct Case {
        std::string text;
        std::optional<std::string> read;  // the value as compact JSON; none: refused
    };
    const Case cases[] = {
        {R"({"type":"viewer_left"})", R"({"type":"viewer_left"})"},
        {" \t\r\n{\"type\":\"viewer_left\"} \r\n\t", R"({"type":"viewer_left"})"},
        {"[]", "[]"},
        // A NUL byte ends the text for the parser: what follows, or nothing, must not pass.
        {"{\"type\":\"viewer_left\"}\0"s, std::nullopt},
        {"{\"type\":\"room_locked\"}\0anything"s, std::nullopt},
        {"{\"type\":\"viewer_left\"} \0"s, std::nullopt},
        {"\0{\"type\":\"viewer_left\"}"s, std::nullopt},
        {"{\"t\":\"chat\",\"text\":\"a\0b\"}"s, std::nullopt},
        {"{\"t\":\"chat\",\"text\":\"hi\"}\0"s, std::nullopt},
        // An escaped NUL inside a string is a character of the text, not the end of it.
        {R"({"t":"chat","text":"a\u0000b"})", R"({"t":"chat","text":"a\u0000b"})"},
        // Anything else after the value.
        {R"({"type":"viewer_left"}x)", std::nullopt},
        {R"({"type":"viewer_left"} {})", std::nullopt},
        {R"({"type":"viewer_left"}})", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"hello", std::nullopt},
        // Depth: 32 levels are read, more are not.
        {object_of_depth(32), object_of_depth(32)},
        {object_of_depth(33), std::nullopt},
        {nested("[", "]", 32), nested("[", "]", 32)},
        {nested("{\"a\":", "}", 33), std::nullopt},
        {R"({"type":"viewer_ready","x":)" + nested("[", "]", 200) + "}", std::nullopt},
        {R"({"type":"viewer_left","x":)" + nested("[", "]", 200000) + "}", std::nullopt},
        // Brackets inside strings are text, whatever escapes come before them.
        {R"({"t":"chat","text":")" + std::string(100, '[') + R"("})",
         R"({"t":"chat","text":")" + std::string(100, '[') + R"("})"},
        {R"({"text":"\"[[[[\\"})", R"({"text":"\"[[[[\\"})"},
        {R"({"text":"\\","x":)" + nested("[", "]", 40) + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = parlowind::parse_json_message(c.text);
        std::string shown = c.text.size() > 80 ? c.text.substr(0, 80) + "…" : c.text;
        if (c.read) {
            ASSERT_FALSE(value.is_discarded()) << shown;
            EXPECT_EQ(value.dump(), *c.read) << shown;
        } else {
            EXPECT_TRUE(value.is_discarded()) << shown << " read as " << value.dump().substr(0, 80);
        }
    }
}

TEST(JsonMessage, TheDepthLimitCanBeGiven) {
    EXPECT_FALSE(parlowind::parse_json_message("[[1]]", 2).is_discarded());
    EXPECT_TRUE(parlowind::parse_json_message("[[1]]", 1).is_discarded());
    EXPECT_FALSE(parlowind::parse_json_message("7", 0).is_discarded());
}

}  // namespace
