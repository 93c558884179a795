#pragma once
// Logging for the host: one spdlog logger per target ("parlowind_host::media", ...),
// writing to standard error, filtered by PARLOWIND_LOG in spdlog's syntax
// ("warn", "info,parlowind_host::media=debug"). The default level is warn.
// PARLOWIND_LOG_STYLE chooses the colour of the records: "auto" (the default: coloured when
// standard error is a terminal), "always" or "never".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace parlowind {

enum class LogStyle { Auto, Always, Never };

// The style a PARLOWIND_LOG_STYLE value names; none when it names none.
std::optional<LogStyle> parse_log_style(std::string_view value);

// Installs the filter and the style; safe to call more than once (later calls are ignored).
void init_logging();

// The logger of one target, created on first use.
std::shared_ptr<spdlog::logger> log_target(const std::string& target);

// Where the loggers write: standard error, coloured as the style says.
spdlog::sink_ptr make_log_sink(LogStyle style);

}  // namespace parlowind
