#pragma once
// The module's log target, "parlowind_signaling::signaling", sharing the default sinks.

#include <memory>

#include <spdlog/spdlog.h>

namespace parlowind::signaling {

std::shared_ptr<spdlog::logger> signaling_log();

}  // namespace parlowind::signaling
