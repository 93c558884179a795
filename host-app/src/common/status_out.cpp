/*
 * Writes text and its newline to stdout under one lock, so lines from different threads do not
 * mix, and caches the debug switch on first use.
 */
#include "common/status_out.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace parlowind {

void status_line(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool debug_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("PARLOWIND_DEBUG");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}

}  // namespace parlowind
