/*
 * Hands out one cached spdlog logger per target, configured from the environment. log_target()
 * runs init_logging() first, so the filter and colour style are settled before any logger it
 * creates picks them up. The style is kept in globals that are written only inside the one-time
 * initialisation.
 */
#include "common/logging.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace parlowind {
namespace {

LogStyle g_style = LogStyle::Auto;
std::optional<std::string> g_bad_style;  // a value that named no style, warned about once

}  // namespace

std::optional<LogStyle> parse_log_style(std::string_view value) {
    if (value == "auto") return LogStyle::Auto;
    if (value == "always") return LogStyle::Always;
    if (value == "never") return LogStyle::Never;
    return std::nullopt;
}

spdlog::sink_ptr make_log_sink(LogStyle style) {
    spdlog::color_mode mode = style == LogStyle::Always  ? spdlog::color_mode::always
                              : style == LogStyle::Never ? spdlog::color_mode::never
                                                         : spdlog::color_mode::automatic;
    return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
}

void init_logging() {
    static std::once_flag once;
    bool first = false;
    std::call_once(once, [&] {
        first = true;
        // Set before the filter is loaded, so that levels in PARLOWIND_LOG override it; an unset
        // or empty variable leaves warn in force.
        spdlog::set_level(spdlog::level::warn);
        if (const char* filter = std::getenv("PARLOWIND_LOG"); filter != nullptr && *filter != '\0') {
            spdlog::cfg::helpers::load_levels(filter);
        }
        if (const char* style = std::getenv("PARLOWIND_LOG_STYLE"); style != nullptr && *style != '\0') {
            if (auto s = parse_log_style(style)) g_style = *s;
            else g_bad_style = style;
        }
    });
    // Must stay outside call_once: log_target() calls init_logging() again, and re-entering the
    // same flag while it is still running would deadlock. Here the nested call finds the flag done
    // and its own `first` false, so the recursion stops.
    if (first && g_bad_style)
        log_target("parlowind_host")->warn("PARLOWIND_LOG_STYLE={} is not auto, always or never; auto is used",
                                           *g_bad_style);
}

std::shared_ptr<spdlog::logger> log_target(const std::string& target) {
    init_logging();
    // Never destroyed: the media threads are detached and may still log while the program
    // exits, after spdlog's own registry has been torn down.
    struct Targets {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    };
    static Targets& targets = *new Targets;
    // Held from lookup to insertion, so two threads asking for a new target get the same logger.
    std::lock_guard lock(targets.mutex);
    if (auto it = targets.loggers.find(target); it != targets.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(target, make_log_sink(g_style));
    spdlog::initialize_logger(logger);  // takes the level PARLOWIND_LOG gives this target
    targets.loggers.emplace(target, logger);
    return logger;
}

}  // namespace parlowind
