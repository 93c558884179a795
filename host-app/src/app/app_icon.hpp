#pragma once
// The program's icon, drawn at run time for the window and the tray: a dark rounded square,
// a blue play triangle and a green dot, 64 x 64 RGBA.

#include <cstdint>
#include <vector>

namespace parlowind::app {

struct IconImage {
    std::vector<uint8_t> rgba;  // 64 x 64 x 4 bytes, rows top to bottom
    int width = 64;
    int height = 64;
};

IconImage render_app_icon();

}  // namespace parlowind::app
