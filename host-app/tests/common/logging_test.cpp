// The colour style of the host's log records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/logging.hpp"

using parlowind::LogStyle;

TEST(LogStyle, ValuesNameTheStyles) {
    const std::pair<const char*, std::optional<LogStyle>> cases[] = {
        {"auto", LogStyle::Auto},  {"always", LogStyle::Always}, {"never", LogStyle::Never},
        {"Always", std::nullopt},  {"yes", std::nullopt},        {"", std::nullopt},
        {"never ", std::nullopt},
    };
    for (const auto& [value, style] : cases) EXPECT_EQ(parlowind::parse_log_style(value), style) << value;
}

TEST(LogStyle, RecordsAreColouredOnlyWhenAskedOrOnATerminal) {
    // Under the test, standard error is not a terminal: "auto" writes no colour codes.
    const std::pair<LogStyle, bool> cases[] = {{LogStyle::Always, true}, {LogStyle::Never, false}, {LogStyle::Auto, false}};
    for (const auto& [style, coloured] : cases) {
        spdlog::logger logger("parlowind_host::test", parlowind::make_log_sink(style));
        ::testing::internal::CaptureStderr();
        logger.warn("the fan is loud");
        logger.flush();
        std::string text = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find("the fan is loud"), std::string::npos) << text;
        EXPECT_NE(text.find("warning"), std::string::npos) << text;
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, coloured) << text;
    }
}

// Media threads are detached and may log as they end, while the program exits. An exit handler
// registered before the first record runs after the program's own teardown of function statics.
TEST(LogTarget, TargetsStayUsableWhileTheProgramEnds) {
    std::atexit([] { parlowind::log_target("parlowind_host::media")->info("a thread ends after main"); });
    parlowind::log_target("parlowind_host::media")->info("running");
    EXPECT_EQ(parlowind::log_target("parlowind_host::media")->name(), "parlowind_host::media");
}
