/*
 * Cuts a buffer at its 00 00 01 and 00 00 00 01 start codes into views, so the buffer must outlive
 * the result.
 */
#include "media/annexb.hpp"

namespace parlowind::media {

std::vector<std::span<const uint8_t>> split_annexb_nals(std::span<const uint8_t> buf) {
    std::vector<std::span<const uint8_t>> nals;
    const std::size_t n = buf.size();
    bool seen = false;
    std::size_t unit_start = 0;
    std::size_t j = 0;
    while (j + 3 <= n) {
        std::size_t code = 0;
        if (j + 4 <= n && buf[j] == 0 && buf[j + 1] == 0 && buf[j + 2] == 0 && buf[j + 3] == 1)
            code = 4;
        else if (buf[j] == 0 && buf[j + 1] == 0 && buf[j + 2] == 1)
            code = 3;
        if (code == 0) {
            ++j;
            continue;
        }
        if (seen) {
            // In 00 00 01 65 88 00 00 00 00 01 the second code is found at 6; trimming moves end
            // to 5, leaving 65 88.
            std::size_t end = j;
            while (end > unit_start && buf[end - 1] == 0) --end;
            if (end > unit_start) nals.push_back(buf.subspan(unit_start, end - unit_start));
        }
        seen = true;
        unit_start = j + code;
        j = unit_start;
    }
    // No start code at all gives an empty list.
    if (seen && unit_start < n) nals.push_back(buf.subspan(unit_start));
    return nals;
}

}  // namespace parlowind::media
