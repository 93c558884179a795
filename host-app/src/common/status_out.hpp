#pragma once
// The host's machine-readable status channel on standard output: KEY=value lines and
// bare markers for scripts and tests. Lines come from several threads, so each one is
// written whole under one lock and flushed at once.

#include <string_view>

#include <fmt/format.h>

namespace parlowind {

void status_line(std::string_view line);

template <class... Args>
void status_linef(fmt::format_string<Args...> format, Args&&... args) {
    status_line(fmt::format(format, std::forward<Args>(args)...));
}

// PARLOWIND_DEBUG is exactly "1": the debug lines are printed too (read once).
bool debug_enabled();

// Same, for lines that appear only in debug mode.
template <class... Args>
void debug_linef(fmt::format_string<Args...> format, Args&&... args) {
    if (debug_enabled()) status_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace parlowind
