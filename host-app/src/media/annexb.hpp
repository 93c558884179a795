#pragma once
// Splitting one H.264 Annex-B access unit into its NAL units.

#include <cstdint>
#include <span>
#include <vector>

namespace parlowind::media {

// NAL units as views into buf, start codes left out. Trailing zero bytes are trimmed from
// every unit but the last, which runs to the buffer's end.
std::vector<std::span<const uint8_t>> split_annexb_nals(std::span<const uint8_t> buf);

}  // namespace parlowind::media
