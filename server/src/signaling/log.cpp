#include "signaling/log.hpp"

namespace parlowind::signaling {

std::shared_ptr<spdlog::logger> signaling_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        constexpr const char* kName = "parlowind_signaling::signaling";
        if (auto existing = spdlog::get(kName)) return existing;
        auto base = spdlog::default_logger();
        auto made = std::make_shared<spdlog::logger>(kName, base->sinks().begin(), base->sinks().end());
        // Takes the level the log filter gave this target, if any.
        spdlog::initialize_logger(made);
        return made;
    }();
    return logger;
}

}  // namespace parlowind::signaling
