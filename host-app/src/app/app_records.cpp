/*
 * Maps each resolution preset to its label and width limit, with 720p as the fallback for both,
 * and computes how a toast fades.
 */
#include <algorithm>

#include "app/host_app.hpp"

namespace parlowind::app {

std::string_view resolution_label(ResolutionPreset preset) {
    switch (preset) {
        case ResolutionPreset::R4K: return "4K";
        case ResolutionPreset::R1440p: return "1440p";
        case ResolutionPreset::R1080p: return "1080p";
        case ResolutionPreset::R720p: return "720p";
    }
    return "720p";
}

uint32_t resolution_max_width(ResolutionPreset preset) {
    switch (preset) {
        case ResolutionPreset::R4K: return 3840;
        case ResolutionPreset::R1440p: return 2560;
        case ResolutionPreset::R1080p: return 1920;
        case ResolutionPreset::R720p: return 1280;
    }
    return 1280;
}

float toast_opacity(std::chrono::duration<double> elapsed) {
    double t = elapsed.count();
    if (t <= 2.4) return 1.0f;
    // Falls linearly over the last 0.6 s: at 2.7 s it is 0.3 / 0.6 = 0.5, and from 3.0 s on the
    // clamp holds it at 0.
    return static_cast<float>(std::clamp((3.0 - t) / 0.6, 0.0, 1.0));
}

}  // namespace parlowind::app
