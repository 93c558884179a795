#include "common/logging.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace parlowind {

void init_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        spdlog::set_level(spdlog::level::warn);
        if (const char* filter = std::getenv("PARLOWIND_LOG"); filter != nullptr && *filter != '\0') {
            spdlog::cfg::helpers::load_levels(filter);
        }
    });
}

std::shared_ptr<spdlog::logger> log_target(const std::string& target) {
    init_logging();
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(target)) return existing;
    auto logger = std::make_shared<spdlog::logger>(target, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    spdlog::initialize_logger(logger);  // takes the level PARLOWIND_LOG gives this target
    return logger;
}

}  // namespace parlowind
