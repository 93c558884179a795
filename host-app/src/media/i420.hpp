#pragma once
// BGRA to I420 for the built-in encoder: BT.601 studio swing, 4:2:0 by 2 x 2 means.

#include <cstdint>
#include <span>
#include <vector>

#include "media/simd.hpp"

namespace parlowind::media {

// width and height even. Y plane, then Cb, then Cr; width * height * 3 / 2 bytes.
// Integer arithmetic that gives exactly the truncated float results of
// Y = (66R + 129G + 25B) / 256 + 16, Cb/Cr from the block means likewise.
std::vector<uint8_t> bgra_to_i420(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);

void bgra_to_i420_into(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, uint8_t* out);
// The same with the given vector path (one of available_simd_paths()).
void bgra_to_i420_into(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, uint8_t* out,
                       SimdPath path);

}  // namespace parlowind::media
