// Paints the wall clock on the X screen as a time code, for the glass-to-glass benchmark: a
// row of square blocks along the screen's bottom left, block i white when bit i of the
// milliseconds since the epoch (modulo 2^bits) is set, black otherwise. A page that decodes
// a picture of this screen reads back when the screen showed it. Repaints every `period` ms
// until killed. With `hold_ms` the code changes only once every hold_ms and nothing is drawn
// in between: a still screen with a change now and then, as while someone types or shows slides.
// Usage: parlowind_glass_painter [block_px] [period_ms] [hold_ms]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

namespace {

constexpr int kBits = 26;  // wraps after ~18.6 hours

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
    const int block = argc > 1 ? std::atoi(argv[1]) : 40;
    const int period = argc > 2 ? std::atoi(argv[2]) : 2;
    const int hold = argc > 3 ? std::atoi(argv[3]) : 0;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    // Moving: an override-redirect row of blocks (no window manager moves it, and it stays
    // where it is put) over whatever the screen shows. Still: an ordinary titled window over
    // the whole screen, the blocks along its bottom, so that a host can share that window
    // alone and see nothing change between two codes.
    const uint16_t width = static_cast<uint16_t>(block * kBits);
    const int16_t y = static_cast<int16_t>(screen->height_in_pixels - block);
    const int16_t row = hold > 0 ? y : 0;
    xcb_window_t window = xcb_generate_id(c);
    if (hold > 0) {
        uint32_t values[] = {0x2060c0};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, values);
        const char title[] = "glass still screen";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof title - 1, title);
    } else {
        uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, y, width, static_cast<uint16_t>(block), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    }
    xcb_map_window(c, window);
    xcb_gcontext_t white = xcb_generate_id(c);
    xcb_gcontext_t black = xcb_generate_id(c);
    uint32_t white_value = screen->white_pixel;
    uint32_t black_value = screen->black_pixel;
    xcb_create_gc(c, white, window, XCB_GC_FOREGROUND, &white_value);
    xcb_create_gc(c, black, window, XCB_GC_FOREGROUND, &black_value);
    xcb_flush(c);
    std::printf("PAINTER=%d,%d %dx%d bits=%d\n", 0, y, width, block, kBits);
    std::fflush(stdout);

    std::vector<xcb_rectangle_t> on, off;
    auto next_change = std::chrono::steady_clock::now();
    for (;;) {
        if (hold > 0) {
            std::this_thread::sleep_until(next_change);
            next_change += std::chrono::milliseconds(hold);
        }
        const uint64_t code = now_ms() & ((uint64_t{1} << kBits) - 1);
        on.clear();
        off.clear();
        for (int bit = 0; bit < kBits; ++bit) {
            xcb_rectangle_t r{static_cast<int16_t>(bit * block), row, static_cast<uint16_t>(block),
                              static_cast<uint16_t>(block)};
            ((code >> bit) & 1 ? on : off).push_back(r);
        }
        xcb_poly_fill_rectangle(c, window, white, static_cast<uint32_t>(on.size()), on.data());
        xcb_poly_fill_rectangle(c, window, black, static_cast<uint32_t>(off.size()), off.data());
        // Waits until the server has drawn it, so that the code on the screen is never older
        // than a period.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 0;
        if (hold <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(period));
    }
}
