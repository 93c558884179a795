// The source list and thumbnails under a real X server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>


#include "media/capture_x11.hpp"
#include "media/sources.hpp"
#include "xvfb.hpp"

namespace parlowind::media {
namespace {

using test::XClient;
using test::Xvfb;

class SourcesX11 : public ::testing::Test {
protected:
    // Splits the screen into two RandR monitors side by side (the left one keeps the output).
    void two_monitors() {
        x_.add_monitor("LEFT", 0, 0, 960, 1080, true);
        x_.add_monitor("RIGHT", 960, 0, 960, 1080, false);
    }

    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (auto& s : list_capture_sources()) out.push_back(s.label);
        return out;
    }

    Xvfb xvfb_;
    XClient x_;
};

struct TitleCase {
    const char* title;
    bool listed;
};
const TitleCase kTitles[] = {
    {"  Notes  ", true},  {"Program Manager", false}, {"NVIDIA Overlay", false}, {"Рабочий стол", false},
    {"Report", true},     {"REPORT", false},          {"ab", false},             {"abc", true},
    {"Parlowind", false}, {"Окно parLOWind", false},  {"Терминал", true},
};

TEST_F(SourcesX11, ClientListGivesMonitorsThenFilteredWindows) {
    std::vector<xcb_window_t> clients;
    for (const auto& t : kTitles) clients.push_back(x_.window(10, 10, 100, 80, 0x808080, t.title));
    // Not listed whatever the title: our own process, a tool window.
    const xcb_window_t own = x_.window(10, 10, 100, 80, 0x808080, "Own window");
    x_.set_cardinal(own, "_NET_WM_PID", uint32_t(getpid()));
    const xcb_window_t tool = x_.window(10, 10, 100, 80, 0x808080, "Tool palette");
    x_.set_atoms(tool, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
    // Listed although not shown: the window manager still manages it (minimised).
    const xcb_window_t hidden = x_.window(10, 10, 100, 80, 0x808080, "Hidden window");
    xcb_unmap_window(x_.c(), hidden);
    x_.set_atoms(hidden, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
    x_.sync();
    // A window of another process that names its pid.
    const xcb_window_t other = x_.window(10, 10, 100, 80, 0x808080, "Other process");
    x_.set_cardinal(other, "_NET_WM_PID", uint32_t(getpid()) + 1);
    for (auto w : {own, tool, hidden, other}) clients.push_back(w);
    x_.set_windows(x_.root(), "_NET_CLIENT_LIST", clients);

    std::vector<CaptureSource> expected = {{"Экран 1", 0, false}};
    for (std::size_t i = 0; i < std::size(kTitles); ++i)
        if (kTitles[i].listed) expected.push_back({trim_unicode(kTitles[i].title), clients[i], true});
    expected.push_back({"Hidden window", hidden, true});
    expected.push_back({"Other process", other, true});

    auto list = list_capture_sources();
    ASSERT_FALSE(list.empty());
    expected[0].id = list[0].id;
    EXPECT_EQ(list, expected);
}

TEST_F(SourcesX11, ManagedWindowsAreListedTopOfTheStackFirst) {
    const xcb_window_t a = x_.window(0, 0, 50, 50, 0x808080, "Alpha");
    const xcb_window_t b = x_.window(0, 0, 50, 50, 0x808080, "Bravo");
    const xcb_window_t c = x_.window(0, 0, 50, 50, 0x808080, "Charlie");
    xcb_unmap_window(x_.c(), b);  // minimised
    // The client list is in the order of mapping; the stacking list from bottom to top.
    x_.set_windows(x_.root(), "_NET_CLIENT_LIST", {a, b, c});
    x_.set_windows(x_.root(), "_NET_CLIENT_LIST_STACKING", {b, c, a});
    x_.sync();
    EXPECT_EQ(labels(), (std::vector<std::string>{"Экран 1", "Alpha", "Charlie", "Bravo"}));
    // A window manager without a stacking list: its client list as it stands.
    x_.delete_property(x_.root(), "_NET_CLIENT_LIST_STACKING");
    x_.sync();
    EXPECT_EQ(labels(), (std::vector<std::string>{"Экран 1", "Alpha", "Bravo", "Charlie"}));
}

TEST_F(SourcesX11, WithoutWindowManagerTheRootsChildrenAreListedTopFirst) {
    x_.window(0, 0, 50, 50, 0x808080, "Bottom");
    x_.window(0, 0, 50, 50, 0x808080, "Middle");
    x_.window(0, 0, 50, 50, 0x808080, "");  // no title: skipped
    x_.window(0, 0, 50, 50, 0x808080, "Menu popup", true);  // override-redirect: skipped
    // Unmapped with nobody managing it: withdrawn, skipped.
    xcb_unmap_window(x_.c(), x_.window(0, 0, 50, 50, 0x808080, "Withdrawn"));
    x_.window(0, 0, 50, 50, 0x808080, "Top");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Экран 1", "Top", "Middle", "Bottom"}));
}

TEST_F(SourcesX11, TwoMonitorsAreNumberedInOrder) {
    two_monitors();
    x_.window(0, 0, 50, 50, 0x808080, "  Notes ");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Экран 1", "Экран 2", "Notes"}));
    auto targets = x11::list_targets();
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[1].x, 960);
    EXPECT_EQ(targets[1].width, 960u);
    // Ids stay the same from one listing to the next.
    auto again = x11::list_targets();
    EXPECT_EQ(again[0].id, targets[0].id);
    EXPECT_EQ(again[1].id, targets[1].id);
    EXPECT_NE(targets[0].id, targets[1].id);

    // The right monitor's thumbnail shows the right half only.
    x_.set_root_colour(0x0000FF);
    x_.window(960, 0, 960, 1080, 0x00FF00, "Right half");
    x_.warp_pointer(5, 5);
    auto thumb = grab_source_thumbnail(false, targets[1].id, 640);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->width, 640u);
    EXPECT_EQ(thumb->height, 720u);
    EXPECT_EQ(thumb->rgba[0], 0);
    EXPECT_EQ(thumb->rgba[1], 255);
    EXPECT_EQ(thumb->rgba[2], 0);
}

TEST_F(SourcesX11, MonitorsAreCutAtTheScreensEdge) {
    // RandR takes user-defined monitors as given, also where the screen does not reach.
    x_.add_monitor("PAST_THE_EDGE", 1500, 600, 1000, 1000, false);
    x_.add_monitor("OUTSIDE", 1920, 0, 400, 300, false);
    std::vector<x11::Target> monitors;
    for (auto& t : x11::list_targets())
        if (!t.is_window) monitors.push_back(t);
    ASSERT_EQ(monitors.size(), 2u);  // the one wholly outside the screen shows nothing
    const auto cut = std::find_if(monitors.begin(), monitors.end(), [](const x11::Target& t) { return t.x == 1500; });
    ASSERT_NE(cut, monitors.end());
    EXPECT_EQ(cut->y, 600);
    EXPECT_EQ(cut->width, 420u);
    EXPECT_EQ(cut->height, 480u);

    // What it shows of the screen is captured.
    x_.set_root_colour(0x0000FF);
    x_.window(1500, 600, 420, 480, 0x00FF00, "Corner");
    x_.warp_pointer(5, 5);
    auto thumb = grab_source_thumbnail(false, cut->id, 640);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->width, 420u);
    EXPECT_EQ(thumb->height, 480u);
    EXPECT_EQ(thumb->rgba[0], 0);
    EXPECT_EQ(thumb->rgba[1], 255);
    EXPECT_EQ(thumb->rgba[2], 0);
}

TEST_F(SourcesX11, ThumbnailsAreFittedAndQuick) {
    x_.set_root_colour(0x112233);
    x_.warp_pointer(1915, 1075);
    const auto monitor_id = list_capture_sources().at(0).id;
    const auto t0 = std::chrono::steady_clock::now();
    auto thumb = grab_source_thumbnail(false, monitor_id, 640);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->width, 640u);
    EXPECT_EQ(thumb->height, 360u);
    EXPECT_EQ(thumb->rgba.size(), 640u * 360 * 4);
    EXPECT_EQ(thumb->rgba[0], 0x11);
    EXPECT_EQ(thumb->rgba[1], 0x22);
    EXPECT_EQ(thumb->rgba[2], 0x33);
    EXPECT_EQ(thumb->rgba[3], 255);
    // At most the frame wait (about 2.1 s) plus the start and stop.
    EXPECT_LT(took, std::chrono::milliseconds(2100 + 1500));

    // A window 300 wide keeps its width.
    const xcb_window_t w = x_.window(100, 100, 300, 201, 0xAA5500, "Narrow");
    auto small = grab_source_thumbnail(true, w, 640);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->width, 300u);
    EXPECT_EQ(small->height, 200u);
    EXPECT_EQ(small->rgba[0], 0xAA);
    EXPECT_EQ(small->rgba[1], 0x55);
    EXPECT_EQ(small->rgba[2], 0x00);

    // A window closed after listing is not available.
    x_.destroy(w);
    auto gone = grab_source_thumbnail(true, w, 640);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "источник недоступен");
}

TEST_F(SourcesX11, ThumbnailThreadSendsTheImage) {
    auto [tx, rx] = make_channel<PreviewPtr>();
    const auto id = list_capture_sources().at(0).id;
    std::thread(thumbnail_thread_main, false, id, tx).join();
    std::thread(thumbnail_thread_main, true, 0x7ffffe, tx).join();  // fails: only logged
    auto img = rx.try_recv();
    ASSERT_EQ(img.status, RecvStatus::Ok);
    EXPECT_EQ((*img.value)->width, 640u);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

}  // namespace
}  // namespace parlowind::media
