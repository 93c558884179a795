#pragma once
// Logging for the host: one spdlog logger per target ("parlowind_host::media", ...),
// writing to standard error, filtered by PARLOWIND_LOG in spdlog's syntax
// ("warn", "info,parlowind_host::media=debug"). The default level is warn.

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace parlowind {

// Installs the filter; safe to call more than once (later calls are ignored).
void init_logging();

// The logger of one target, created on first use.
std::shared_ptr<spdlog::logger> log_target(const std::string& target);

}  // namespace parlowind
