#pragma once
// The viewer link as a QR code: error correction M, smallest version and modes that fit.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace parlowind::app {

struct QrMatrix {
    int width = 0;                 // modules per side
    std::vector<uint8_t> modules;  // width * width, row by row from the top left: 1 dark, 0 light
};

// None when the text does not fit in any QR version.
std::optional<QrMatrix> encode_qr(std::string_view text);

}  // namespace parlowind::app
