#pragma once
// What the window last put on the screen, as the toolkit's draw lists. A frame whose draw lists
// are the same as the last painted one (and whose textures did not change) would paint the very
// same pixels: the loop skips it. With software OpenGL a full repaint of the window costs tens
// of milliseconds of CPU, so this is what keeps an idle window cheap.

#include <cstdint>
#include <vector>

struct ImDrawData;

namespace parlowind::app {

class PictureMemory {
public:
    // True when `data` draws something other than the remembered picture (or none is
    // remembered); `data` becomes the remembered picture either way.
    bool changed(const ImDrawData& data);
    // The screen no longer shows the remembered picture (uncovered, resized, shown again, a
    // texture's contents replaced): the next frame is painted whatever it holds.
    void forget() { valid_ = false; }

private:
    std::vector<uint8_t> last_, next_;
    bool valid_ = false;
};

}  // namespace parlowind::app
