// The host window drawn for real under Xvfb: pictures of its main states compared with the
// reference pictures kept next to this file, and clicks and keys sent with xdotool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui.h>

#include "app/draw_parts.hpp"
#include "window_fixture.hpp"

namespace parlowind::app::test {
namespace {

TEST_F(WindowTest, IdleWindow) { expect_looks_like("idle"); }

TEST_F(WindowTest, LiveWithPreviewBadgesAndPointerTrail) {
    go_live();
    with_preview();
    expect_looks_like("live");
}

// The fills beneath an opaque preview are left out; the window must look exactly the same.
TEST_F(WindowTest, FillsBeneathTheOpaquePreviewChangeNoPixel) {
    go_live();
    with_preview();
    for (std::pair<float, float> size : {std::pair{1920.0f, 1080.0f}, {1080.0f, 1920.0f}}) {
        h->app().preview_size = {static_cast<std::size_t>(size.first), static_cast<std::size_t>(size.second)};
        h->app().preview_opaque = false;  // everything beneath painted
        h->frames(4);
        Image painted_beneath = h->capture();
        h->app().preview_opaque = true;
        h->frames(4);
        Image left_out = h->capture();
        ASSERT_EQ(painted_beneath.rgb.size(), left_out.rgb.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < left_out.rgb.size(); ++i) differing += painted_beneath.rgb[i] != left_out.rgb[i];
        EXPECT_EQ(differing, 0u) << "preview " << size.first << "x" << size.second;
    }
}

// The title bar's and bottom bar's lines are one pixel high: the central region's background
// lies over their soft edges.
TEST_F(WindowTest, RegionLinesStayOnePixelHigh) {
    for (bool live : {false, true}) {
        if (live) {
            go_live();
            with_preview();
        }
        h->frames(4);
        Image shot = h->capture();
        for (int x : {20, 500, 990}) {
            EXPECT_EQ(pixel_text(shot, x, 39), "#1E1E24") << x << (live ? " live" : " idle");
            EXPECT_EQ(pixel_text(shot, x, 672), "#1E1E24") << x << (live ? " live" : " idle");
            for (int y : {40, 671}) {
                const uint8_t* p = shot.at(x, y);
                EXPECT_EQ(p[0] + p[1] + p[2], 0) << x << "," << y << (live ? " live" : " idle");
            }
        }
    }
}

TEST_F(WindowTest, SettingsDrawerOpen) {
    h->app().drawer = DrawerTab::Settings;
    h->app().pin_enabled = true;
    h->app().pin = "7351";
    expect_looks_like("settings");
}

TEST_F(WindowTest, ChatDrawerWithMessages) {
    go_live();
    with_preview();
    HostApp& a = h->app();
    a.drawer = DrawerTab::Chat;
    a.chat = {ChatLine{"Привет! Видно экран, но звук тихий.", 1700000000000, false},
              ChatLine{"Сейчас прибавлю громкость.", 1700000060000, true},
              ChatLine{"Теперь отлично слышно — спасибо, можно начинать показ презентации.", 1700000120000, false}};
    expect_looks_like("chat");
}

// A message's time is right-aligned inside its frame's inner margin, as the author is on the
// left: its text ends 9 px before the frame's right border, not on it.
TEST_F(WindowTest, ChatTimeKeepsTheFramesInnerMargin) {
    go_live();
    HostApp& a = h->app();
    a.drawer = DrawerTab::Chat;
    a.chat = {ChatLine{"Сейчас прибавлю громкость.", 1700000060000, true}};
    h->frames(4);
    Image shot = h->capture();
    auto is = [&](int x, int y, Rgba c) {
        const uint8_t* p = shot.at(x, y);
        return p[0] == c.r && p[1] == c.g && p[2] == c.b;
    };
    // The frame: the rows where a column inside it shows the host line's fill.
    const int inside_x = 700;
    int top = -1, bottom = -1;
    for (int y = 41; y < 671; ++y) {
        if (is(inside_x, y, palette::accent_fill)) {
            if (top < 0) top = y;
            bottom = y;
        } else if (top >= 0) {
            break;
        }
    }
    ASSERT_GT(top, 0) << "no chat frame found";
    // Its right border, on the middle row: the last column that is not the drawer's fill.
    const int mid = (top + bottom) / 2;
    int border = -1;
    for (int x = 1009; x > inside_x; --x)
        if (!is(x, mid, palette::chrome)) {
            border = x;
            break;
        }
    ASSERT_GT(border, inside_x);
    // The time's text: bright red channel (author and time are grey, fill and border are dark
    // blue), in the header rows (the upper half of the frame).
    int rightmost_text = -1;
    for (int y = top; y < mid; ++y)
        for (int x = inside_x; x <= border; ++x)
            if (shot.at(x, y)[0] > 70) rightmost_text = std::max(rightmost_text, x);
    ASSERT_GT(rightmost_text, inside_x) << "no time text found";
    EXPECT_LE(rightmost_text, border - 9) << "time text runs into the frame's margin";
    EXPECT_GE(rightmost_text, border - 9 - 4) << "time text is not right-aligned";
}

// The stream summary has only the rest of the source row: in a narrow window with the drawer
// open it must not be drawn over the refresh button and the source choice on its left.
TEST_F(WindowTest, StreamSummaryStaysInsideItsPartOfTheSourceRow) {
    glfwSetWindowSize(h->window(), 940, 660);
    ASSERT_TRUE(h->frames_until([&] { return ImGui::GetMainViewport()->Size.x == 940; }, 20s));
    go_live();
    HostApp& a = h->app();
    a.drawer = DrawerTab::Chat;
    // Two summaries of one length, so any overflow differs between them.
    auto shot_with = [&](uint32_t fps) {
        a.telemetry = SessionEvent::Telemetry{"H264", fps, 12400, 4.2f, 1920, 1080};
        h->frames(4);
        return h->capture();
    };
    Image first = shot_with(31), second = shot_with(87);
    // The row's part left of the summary: the 340 px choice, 8 px, the refresh button, 6 px.
    float refresh = text_size_in(FontFamily::Proportional, 10.5f, "Обновить").x + 8;
    int summary_left = static_cast<int>(14 + 340 + 8 + refresh + 6);
    ASSERT_LT(summary_left, 940 - 372 - 14 - 90) << "the summary would not be shown at all";
    EXPECT_EQ(differing(first, second, 0, 40 + 14, summary_left, 40 + 44), 0)
        << "the summary runs left of x = " << summary_left;
}

TEST_F(WindowTest, QrWindowShowsTheLink) {
    go_live();
    show_qr();
    expect_looks_like("qr");
}

// ---- Clicks and keys ----

template <class T>
int count_of(const std::vector<SessionCommand>& cmds) {
    int n = 0;
    for (const auto& c : cmds) n += std::holds_alternative<T>(c.value) ? 1 : 0;
    return n;
}

TEST_F(Clicks, DrawerButtonsOpenAndCloseTheirTabs) {
    HostApp& a = h->app();
    a.unread = 3;
    h->frames(2);
    float chat_x = 996 - button_width("Чат (3)") / 2;
    click(chat_x, kBarY);
    EXPECT_EQ(a.drawer, DrawerTab::Chat);
    EXPECT_EQ(a.unread, 0u);
    float settings_x = 996 - button_width("Чат") - 8 - button_width("Параметры") / 2;
    click(settings_x, kBarY);
    EXPECT_EQ(a.drawer, DrawerTab::Settings);
    click(settings_x, kBarY);
    EXPECT_EQ(a.drawer, DrawerTab::Closed);
}

TEST_F(Clicks, MainButtonStartsAndStopsTheBroadcast) {
    HostApp& a = h->app();
    h->frames(2);
    click(50, kBarY);
    auto cmds = h->take_commands();
    EXPECT_EQ(count_of<SessionCommand::Start>(cmds), 1);
    EXPECT_TRUE(a.live);
    click(50, kBarY);
    cmds = h->take_commands();
    EXPECT_EQ(count_of<SessionCommand::Stop>(cmds), 1);
    EXPECT_FALSE(a.live);
}

TEST_F(Clicks, WindowButtonsAndTitleBarDrag) {
    h->frames(2);
    click(1010 - 14 - 15, 20);  // close
    EXPECT_EQ(h->ui().closes, 1);
    click(1010 - 14 - 30 - 2 - 15, 20);  // minimise
    EXPECT_EQ(h->ui().minimizes, 1);
    // Dragging the window buttons' strip moves nothing; dragging the brand does.
    xdotool({"mousemove", "--sync", std::to_string(1010 - 100), "20", "mousedown", "1", "mousemove", "--sync",
             std::to_string(1010 - 60), "30", "mouseup", "1"});
    EXPECT_EQ(h->ui().drags, 0);
    xdotool({"mousemove", "--sync", "200", "20", "mousedown", "1", "mousemove", "--sync", "260", "30"});
    h->frames(3);
    xdotool({"mouseup", "1"});
    EXPECT_GT(h->ui().drags, 0);
}

TEST_F(Clicks, SasBadgeCopiesOnlyAKnownCode) {
    HostApp& a = h->app();
    h->frames(2);
    click(505, 20);
    EXPECT_TRUE(h->ui().clipboard.empty());
    EXPECT_FALSE(a.current_toast.has_value());
    a.sas = "9C01DE";
    h->frames(2);
    click(505, 20);
    EXPECT_EQ(h->ui().clipboard, "9C01DE");
    ASSERT_TRUE(a.current_toast.has_value());
    EXPECT_EQ(a.current_toast->text, "SAS скопирован");
}

TEST_F(Clicks, LinkToolsNeedALink) {
    HostApp& a = h->app();
    h->frames(2);
    float x = 996 - button_width("Чат") - 8 - button_width("Параметры") - 8;
    float qr_x = x - button_width("QR") / 2;
    float copy_x = x - button_width("QR") - 8 - button_width("Копировать") / 2;
    click(qr_x, kBarY);
    ASSERT_TRUE(a.current_toast.has_value());
    EXPECT_EQ(a.current_toast->text, "Ссылка появится после старта эфира");
    EXPECT_FALSE(a.show_qr);
    a.current_toast.reset();
    click(copy_x, kBarY);
    EXPECT_FALSE(a.current_toast.has_value());
    EXPECT_TRUE(h->ui().clipboard.empty());

    a.room_url = "http://192.168.1.5:8095/s/Zz9";
    h->frames(2);
    click(copy_x, kBarY);
    EXPECT_EQ(h->ui().clipboard, "http://192.168.1.5:8095/s/Zz9");
    ASSERT_TRUE(a.current_toast.has_value());
    EXPECT_EQ(a.current_toast->text, "Одноразовая ссылка скопирована");
    click(qr_x, kBarY);
    EXPECT_TRUE(a.show_qr);
    EXPECT_GT(a.qr_width, 20u);
    ASSERT_TRUE(a.qr_modules.has_value());
    EXPECT_EQ(a.qr_modules->size(), a.qr_width * a.qr_width);
}

// Device labels and window titles come from outside; the toolkit would end a widget's label
// at "##". Each is shown whole: its row looks different from the row of the label cut there.
TEST_F(Clicks, LabelsFromOutsideAreShownWhole) {
    HostApp& a = h->app();

    // A window title in the source list (the open choice's rows, below the choice itself).
    a.sources = {media::CaptureSource{"Notes ## draft", 0x400007, true}};
    h->frames(2);
    click(183, 40 + 29);
    h->frames(3);
    Image whole = h->capture();
    a.sources[0].label = "Notes ";
    h->frames(3);
    Image cut = h->capture();
    EXPECT_GT(differing(whole, cut, 14, 40 + 44, 354, 40 + 80), 0) << "the title ends at \"##\"";
    xdotool({"key", "Escape"});

    // A device label in the sound block, scrolled into view.
    a.drawer = DrawerTab::Settings;
    a.devices = {audio::AudioDevice{"loopback:studio", "Studio##2", audio::AudioDeviceKind::System}};
    a.selected_devices.clear();
    h->frames(2);
    xdotool({"mousemove", "820", "400", "click", "--repeat", "30", "5"});
    h->frames(3);
    whole = h->capture();
    a.devices[0].label = "Studio";
    h->frames(3);
    cut = h->capture();
    EXPECT_GT(differing(whole, cut, 638, 40, 1010, 672), 0) << "the device label ends at \"##\"";
}

TEST_F(Clicks, ChatSendsOnlyWhileLive) {
    HostApp& a = h->app();
    focus_chat_input();
    xdotool({"type", "--delay", "30", "  hello  "});
    press_return();
    ASSERT_TRUE(a.current_toast.has_value()) << "draft: [" << a.chat_input << "]";
    EXPECT_EQ(a.current_toast->text, "Эфир не запущен");
    EXPECT_EQ(a.chat_input, "  hello  ");
    EXPECT_TRUE(a.chat.empty());

    a.live = true;
    h->frames(2);
    press_return();
    auto cmds = h->take_commands();
    ASSERT_EQ(count_of<SessionCommand::Chat>(cmds), 1);
    for (const auto& c : cmds) {
        if (auto* chat = std::get_if<SessionCommand::Chat>(&c.value)) {
            EXPECT_EQ(chat->text, "hello");
        }
    }
    ASSERT_EQ(a.chat.size(), 1u);
    EXPECT_TRUE(a.chat[0].from_host);
    EXPECT_EQ(a.chat[0].text, "hello");
    EXPECT_GT(a.chat[0].ts, 1600000000000ull);
    EXPECT_TRUE(a.chat_input.empty());
}

TEST(Shortcuts, KeyPressesOfAFrameBecomeFlags) {
    struct Case {
        std::vector<KeyPress> keys;
        ShortcutKeys want;
    } cases[] = {
        {{}, {}},
        {{{GLFW_KEY_F9, false}}, {true, false, false, false}},
        {{{GLFW_KEY_F9, true}}, {true, false, false, false}},
        {{{GLFW_KEY_ENTER, false}}, {}},
        {{{GLFW_KEY_ENTER, true}}, {true, false, false, false}},
        {{{GLFW_KEY_KP_ENTER, true}}, {true, false, false, false}},
        {{{GLFW_KEY_P, false}, {GLFW_KEY_1, false}}, {}},
        {{{GLFW_KEY_P, true}}, {false, true, false, false}},
        {{{GLFW_KEY_1, true}, {GLFW_KEY_2, true}}, {false, false, true, true}},
        {{{GLFW_KEY_F9, false}, {GLFW_KEY_F9, false}}, {true, false, false, false}},  // auto-repeat in one frame
    };
    for (const auto& c : cases) {
        ShortcutKeys got = shortcut_keys_from(c.keys);
        EXPECT_EQ(got.toggle_broadcast, c.want.toggle_broadcast) << c.keys.size();
        EXPECT_EQ(got.toggle_pause, c.want.toggle_pause);
        EXPECT_EQ(got.toggle_system_sound, c.want.toggle_system_sound);
        EXPECT_EQ(got.toggle_microphones, c.want.toggle_microphones);
    }
}

}  // namespace
}  // namespace parlowind::app::test
