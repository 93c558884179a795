#pragma once
// Log lines go to standard output. The filter comes from PARLOWIND_LOG in spdlog's syntax
// ("info,parlowind_signaling::signaling=debug"); unset or unreadable, our targets log at info.

#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace parlowind::main {

inline constexpr const char* kLogTarget = "parlowind_signaling";

// Whether every item is a level name or "target=level".
bool is_valid_log_filter(std::string_view filter);

void setup_logging(const std::optional<std::string>& filter);

// The program's own target.
spdlog::logger& log();

}  // namespace parlowind::main
