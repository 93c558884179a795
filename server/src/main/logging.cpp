/*
 * Points spdlog's default logger at standard output and sets the levels from a filter that is
 * checked item by item before spdlog sees it. A filter that fails the check is replaced as a whole
 * by "info".
 */
#include "main/logging.hpp"

#include <array>
#include <cctype>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "main/settings.hpp"

namespace parlowind::main {

namespace {

bool is_level(std::string_view text) {
    std::string name(text);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 9> kLevels{"trace", "debug", "info",     "warn", "warning",
                                                             "err",   "error", "critical", "off"};
    for (auto l : kLevels) {
        if (l == name) return true;
    }
    return false;
}

}  // namespace

bool is_valid_log_filter(std::string_view filter) {
    if (trim(filter).empty()) return false;
    // Takes one comma-separated item a round: "info,x=debug" checks "info", then target "x" with
    // level "debug". "info," fails, since the empty rest is no level.
    for (;;) {
        auto comma = filter.find(',');
        auto item = trim(filter.substr(0, comma));
        if (auto eq = item.find('='); eq != std::string_view::npos) {
            if (trim(item.substr(0, eq)).empty() || !is_level(trim(item.substr(eq + 1)))) return false;
        } else if (!is_level(item)) {
            return false;
        }
        if (comma == std::string_view::npos) return true;
        filter.remove_prefix(comma + 1);
    }
}

void setup_logging(const std::optional<std::string>& filter) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(kLogTarget, sink);
    // Must come before the calls below: they apply pattern, flush level and filter levels to
    // registered loggers, and log() finds this one by name.
    spdlog::set_default_logger(logger);
    spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
    spdlog::flush_on(spdlog::level::trace);
    // Loggers made later (the WebSocket sessions' targets) pick these levels up by name.
    spdlog::cfg::helpers::load_levels(filter && is_valid_log_filter(*filter) ? *filter : "info");
}

spdlog::logger& log() {
    // Looked up once, on the first call. A null from a call before setup_logging() stays, and the
    // default logger then serves.
    static auto logger = spdlog::get(kLogTarget);
    if (!logger) return *spdlog::default_logger_raw();
    return *logger;
}

}  // namespace parlowind::main
