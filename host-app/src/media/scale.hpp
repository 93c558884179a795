#pragma once
// Size rules and pixel conversions shared by the capture thread and the thumbnail grab.
// Pure functions of their inputs.

#include <cstdint>
#include <span>
#include <vector>

#include "media/simd.hpp"

namespace parlowind::media {

struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// Fits a W x H frame into the width limit: even sides, each at least 2.
FrameSize encoder_size(uint32_t width, uint32_t height, uint32_t limit);

// Fits a frame into 1280 x 800 for display, keeping the aspect ratio.
FrameSize preview_fit(uint32_t width, uint32_t height);

// Resizes BGRA pixels: exact halving by 2 x 2 means, row copies for the same width, else
// nearest neighbour. The result has tight rows.
std::vector<uint8_t> scale_bgra(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);
// The same with the given vector path (one of available_simd_paths()); the same bytes.
std::vector<uint8_t> scale_bgra(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                SimdPath path);

// BGRA to RGBA with alpha 255: a channel swap at the same size, else box averages.
std::vector<uint8_t> make_preview_rgba(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh);
std::vector<uint8_t> make_preview_rgba(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh, SimdPath path);

}  // namespace parlowind::media
