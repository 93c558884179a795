#pragma once
// The capture-source list shown to the user, and source thumbnails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "media/capture_x11.hpp"
#include "media/media_types.hpp"

namespace parlowind::media {

struct CaptureSource {
    std::string label;
    uint32_t id = 0;
    bool is_window = false;
    bool operator==(const CaptureSource&) const = default;
};

// Unicode White_Space trimmed from both ends (UTF-8 in and out).
std::string trim_unicode(std::string_view text);
// Full Unicode lower-case mapping (UTF-8 in and out).
std::string lower_unicode(std::string_view text);

// Monitors as "Экран {n}", then windows whose titles pass the filters (first of equal
// lower-case titles wins).
std::vector<CaptureSource> build_source_list(const std::vector<x11::Target>& targets);

std::vector<CaptureSource> list_capture_sources();

// One frame of the source, fitted for display.
Result<PreviewImage> grab_source_thumbnail(bool is_window, uint32_t id, uint32_t width);

// Body of a short thumbnail thread: grabs 640 wide and sends the image, or logs the failure.
void thumbnail_thread_main(bool is_window, uint32_t id, PreviewSender thumbnails);

}  // namespace parlowind::media
