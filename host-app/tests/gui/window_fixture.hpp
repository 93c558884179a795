#pragma once
// The host window under Xvfb as the window tests see it: a fixed clock, two devices and two
// sources, the live state and a preview picture on demand, comparisons with the reference
// pictures, and clicks and keys sent with xdotool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/qr_code.hpp"
#include "app/widgets.hpp"
#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/test_env.hpp"
#include "test_ui.hpp"
#include "window_harness.hpp"

namespace parlowind::app::test {

using namespace std::chrono_literals;

constexpr int kScale = 4;  // references are kept at a quarter of each side

inline std::filesystem::path reference_dir() { return parlowind::testing::source_root() / "host-app/tests/gui/reference"; }

// Fixed clock: the pictures must not depend on when the test runs.
inline const Instant kT0 = Instant{} + std::chrono::hours(1000);

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        h = std::make_unique<WindowHarness>();
        HostApp& a = h->app();
        a.clock = [this] { return now; };
        a.audio_level_at = kT0 - 10s;
        a.devices = {audio::AudioDevice{"loopback:speakers", "Динамики (встроенные)", audio::AudioDeviceKind::System},
                     audio::AudioDevice{"mic:usb", "USB-микрофон", audio::AudioDeviceKind::Microphone}};
        a.selected_devices = {"loopback:speakers"};
        a.sources = {media::CaptureSource{"Экран 1", 1, false},
                     media::CaptureSource{"Терминал — сборка проекта", 0x400007, true}};
        // The pointer rests outside the window so no hover effect shows.
        h->move_pointer(1500, 900);
    }

    void go_live() {
        HostApp& a = h->app();
        a.live = true;
        a.live_since = kT0;
        now = kT0 + 3723s;
        a.room_url = "http://192.168.1.5:8095/s/Ab3xYz9Q";
        a.viewer = true;
        a.sas = "4F2A91";
        a.telemetry = SessionEvent::Telemetry{"H264", 60, 12400, 4.2f, 1920, 1080};
        a.bitrate_mbps = 12;
        a.audio_level = 0.2f;
        a.audio_level_at = now - 100ms;
    }

    void with_preview() {
        const int w = 320, hgt = 180;
        std::vector<uint8_t> rgba(static_cast<std::size_t>(w * hgt * 4));
        for (int y = 0; y < hgt; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &rgba[static_cast<std::size_t>((y * w + x) * 4)];
                p[0] = static_cast<uint8_t>(40 + x * 150 / w);
                p[1] = static_cast<uint8_t>(60 + y * 120 / hgt);
                p[2] = static_cast<uint8_t>(((x / 40 + y / 45) % 2) ? 170 : 90);
                p[3] = 255;
            }
        h->app().preview_texture = h->texture(rgba, w, hgt);
        h->app().preview_size = {1920, 1080};
        h->app().preview_opaque = true;  // as every captured preview
        h->app().laser = {LaserPoint{now - 4s, 0.30f, 0.40f}, LaserPoint{now - 1s, 0.36f, 0.44f},
                          LaserPoint{now, 0.42f, 0.47f}, LaserPoint{now, 1.2f, 0.5f}};
    }

    // The QR window open on the viewer link (of go_live).
    void show_qr() {
        HostApp& a = h->app();
        auto qr = encode_qr(*a.room_url);
        ASSERT_TRUE(qr.has_value());
        a.show_qr = true;
        a.qr_width = static_cast<std::size_t>(qr->width);
        a.qr_modules = qr->modules;
    }

    // The full-size picture into PARLOWIND_GUI_SHOT_DIR, when it is set, to look at.
    static void save_shot(const Image& img, const std::string& name) {
        if (const char* dir = std::getenv("PARLOWIND_GUI_SHOT_DIR")) write_png(img, std::filesystem::path(dir) / (name + ".png"));
    }

    // Draws a few frames (floating windows size themselves over two) and compares.
    void expect_looks_like(const std::string& name) {
        h->frames(4);
        Image full = h->capture();
        save_shot(full, name);
        Image shot = downscale(full, kScale);
        auto ref_path = reference_dir() / (name + ".png");
        const char* update = std::getenv("PARLOWIND_UPDATE_REFERENCES");
        if (update && std::string(update) == "1") {
            ASSERT_TRUE(write_png(shot, ref_path)) << ref_path;
            return;
        }
        auto ref = read_png(ref_path);
        ASSERT_TRUE(ref.has_value()) << "missing reference " << ref_path;
        Difference d = compare(shot, *ref);
        auto actual = std::filesystem::current_path() / ("gui-" + name + "-actual.png");
        if (d.mean > 2.5 || d.share_off > 0.01) write_png(shot, actual);
        EXPECT_LE(d.mean, 2.5) << name << ": picture differs; see " << actual;
        EXPECT_LE(d.share_off, 0.01) << name << ": picture differs; see " << actual;
    }

    Instant now = kT0;
    std::unique_ptr<WindowHarness> h;
};

inline float button_width(const char* text) { return text_size_in(FontFamily::Proportional, 11.5f, text).x + 20; }

class Clicks : public WindowTest {
protected:
    // Sends xdotool commands against the window and lets frames run while it works.
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        parlowind::testing::ProcessOptions opt;
        opt.env["DISPLAY"] = h->display();
        parlowind::testing::ChildProcess p(args, opt);
        bool ended = h->frames_until([&] { return !p.running(); }, 20s);
        ASSERT_TRUE(ended) << "xdotool did not finish";
        h->frames(3);
    }
    void click(float x, float y) {
        xdotool({"mousemove", std::to_string(int(x)), std::to_string(int(y))});
        xdotool({"click", "1"});
    }
    // The chat tab open and its input field clicked: the row at the drawer's bottom, inside
    // the drawer's 12 px inset.
    void focus_chat_input() {
        h->app().drawer = DrawerTab::Chat;
        h->frames(2);
        click(700, 672 - 12 - 15);
    }
    // Held over a few frames: this toolkit version reads keys as held, not as events.
    void press_return() {
        xdotool({"keydown", "Return"});
        xdotool({"keyup", "Return"});
    }
    static constexpr float kBarY = 730 - 29;
};

// Whether a pixel has exactly the colour.
inline bool pixel_is(const Image& img, int x, int y, Rgba c) {
    const uint8_t* p = img.at(x, y);
    return p[0] == c.r && p[1] == c.g && p[2] == c.b;
}

// How many channel values differ between two pictures in the rectangle [x0, x1) x [y0, y1).
inline int differing(const Image& a, const Image& b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) n += a.at(x, y)[c] != b.at(x, y)[c];
    return n;
}

inline std::string pixel_text(const Image& img, int x, int y) {
    const uint8_t* p = img.at(x, y);
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", p[0], p[1], p[2]);
    return buf;
}

}  // namespace parlowind::app::test
