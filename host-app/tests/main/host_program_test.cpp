// parlowind_host as a user runs it: the one-shot modes, the window under a private X server,
// the global hotkeys pressed with xdotool, and a broadcast started from the environment
// against the real signaling server.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/signaling_server.hpp"
#include "parlowind/testing/test_env.hpp"
#include "pulse_fixture.hpp"
#include "xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlowind::testing::ChildProcess;
using parlowind::testing::ProcessOptions;
using parlowind::testing::TempDir;

namespace {

ProcessOptions host_env(const TempDir& home, std::map<std::string, std::string> extra = {}) {
    ProcessOptions o;
    o.env = {{"XDG_CONFIG_HOME", (home.path() / "cfg").string()},
             {"XDG_RUNTIME_DIR", home.path().string()},
             {"HOME", home.path().string()},
             // No session bus here: the tray must not go looking for one.
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
             // GTK, Mesa and GLib keep allocations for the life of the process.
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
}

std::string output_of(std::vector<std::string> argv) {
    ChildProcess p(std::move(argv));
    p.wait_exit(30s);
    return p.stdout_text();
}

bool run_ok(std::vector<std::string> argv) {
    ChildProcess p(std::move(argv));
    auto rc = p.wait_exit(30s);
    return rc && *rc == 0;
}

std::string host() { return parlowind::testing::program_path("parlowind_host").string(); }

// The window's X id once it is mapped, or empty.
std::string wait_for_window(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Parlowind 0\\.2\\.0$"});
        if (!out.empty()) return out.substr(0, out.find('\n'));
        std::this_thread::sleep_for(200ms);
    }
    return {};
}

// A fingerprint of the window's pixels on the screen (from a grab of the root), or empty.
std::string window_pixels(const std::string& win, const fs::path& shot) {
    std::string geometry = output_of({"xdotool", "getwindowgeometry", win});
    std::smatch m;
    if (!std::regex_search(geometry, m, std::regex(R"(Position: (\d+),(\d+)[\s\S]*Geometry: (\d+)x(\d+))")))
        return {};
    if (!run_ok({"xwd", "-root", "-silent", "-out", shot.string()})) return {};
    std::string crop = std::string(m[3]) + "x" + std::string(m[4]) + "+" + std::string(m[1]) + "+" + std::string(m[2]);
    return output_of({"convert", "xwd:" + shot.string(), "-crop", crop, "+repage", "-format", "%#", "info:"});
}

// Polls until the window's pixels fulfil `wanted`; the last fingerprint.
std::string wait_for_pixels(const std::string& win, const fs::path& shot,
                            const std::function<bool(const std::string&)>& wanted) {
    std::string now;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        now = window_pixels(win, shot);
        if (!now.empty() && wanted(now)) break;
        std::this_thread::sleep_for(300ms);
    }
    return now;
}

std::string room_status(const std::string& base, const std::string& room) {
    return output_of({"curl", "-s", base + "/api/rooms/" + room});
}

// The room of a broadcast that went live, or empty (with the failure recorded).
std::string wait_for_live_room(ChildProcess& p) {
    auto live = p.wait_for_line("LIVE=", 90s);
    if (!live || live->find("LIVE=1") == std::string::npos) {
        ADD_FAILURE() << "not live: " << p.stdout_text() << p.stderr_text();
        return {};
    }
    auto url_line = p.wait_for_line("ROOM_URL=", 30s);
    std::smatch m;
    if (!url_line || !std::regex_search(*url_line, m, std::regex("/s/([0-9A-Za-z]{22})"))) {
        ADD_FAILURE() << "no room link: " << p.stdout_text();
        return {};
    }
    return m[1];
}

// A private session bus, with or without a desktop's tray host on it. Stopped by pid.
class SessionBus {
public:
    explicit SessionBus(bool with_tray_host) : bus_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
        auto line = bus_.wait_for_line("unix:", 30s);
        if (!line) throw std::runtime_error("dbus-daemon did not start: " + bus_.stderr_text());
        address_ = *line;
        if (!with_tray_host) return;
        ProcessOptions o;
        o.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
        tray_host_.emplace(std::vector<std::string>{parlowind::testing::program_path("parlowind_fake_tray_host").string()},
                           o);
        if (!tray_host_->wait_for_line("WATCHER=ready", 30s))
            throw std::runtime_error("the tray host did not start: " + tray_host_->stderr_text());
    }
    ~SessionBus() {
        if (tray_host_) {
            tray_host_->signal(SIGTERM);
            tray_host_->wait_exit(30s);
        }
        bus_.signal(SIGTERM);
        bus_.wait_exit(30s);
    }
    const std::string& address() const { return address_; }
    ChildProcess& tray_host() { return *tray_host_; }

private:
    ChildProcess bus_;
    std::optional<ChildProcess> tray_host_;
    std::string address_;
};

bool window_visible(bool wanted, std::chrono::seconds timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        bool shown = !output_of({"xdotool", "search", "--onlyvisible", "--name", "^Parlowind 0\\.2\\.0$"}).empty();
        if (shown == wanted) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The icon folders the tray keeps in XDG_RUNTIME_DIR.
std::size_t tray_folders(const fs::path& runtime_dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(runtime_dir))
        if (e.path().filename().string().rfind("parlowind-tray-", 0) == 0) ++n;
    return n;
}

}  // namespace

TEST(HostOneShot, AutostartSwitchPrintsItsValueAndOpensNoWindow) {
    TempDir home;
    fs::path entry = home.path() / "cfg" / "autostart" / "parlowind.desktop";
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"1", true}, {"true", false}, {"", false}};
    for (const auto& [value, on] : cases) {
        auto opts = host_env(home, {{"PARLOWIND_SET_AUTOSTART", value}, {"PARLOWIND_PARSE_TEST", "/nonexistent.h264"}});
        opts.unset_env = {"DISPLAY"};  // no window can open: the mode must not need one
        ChildProcess p({host()}, opts);
        auto rc = p.wait_exit(60s);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0);
        EXPECT_EQ(p.stdout_text(), std::string("AUTOSTART=") + value + "\n");
        EXPECT_EQ(p.stderr_text().find("parse test"), std::string::npos);  // only the autostart mode ran
        EXPECT_EQ(fs::exists(entry), on) << value;
    }
}

TEST(HostOneShot, ParseTestReportsAFailureOnStandardError) {
    TempDir home;
    fs::create_directories(home.path() / "folder.h264");
    for (const char* name : {"missing.h264", "folder.h264"}) {
        auto opts = host_env(home, {{"PARLOWIND_PARSE_TEST", (home.path() / name).string()}});
        opts.unset_env = {"DISPLAY"};
        ChildProcess p({host()}, opts);
        auto rc = p.wait_exit(60s);
        ASSERT_TRUE(rc.has_value()) << name;
        EXPECT_EQ(*rc, 0) << name << ": " << p.stderr_text();
        EXPECT_EQ(p.stdout_text(), "") << name;
        EXPECT_EQ(p.stderr_text().rfind("parse test failed: ", 0), 0u) << name << ": " << p.stderr_text();
    }
}

TEST(HostWindow, OpensDrawsAndClosesCleanly) {
    parlowind::media::test::Xvfb xvfb;
    TempDir home;
    ChildProcess p({host()}, host_env(home, {{"PARLOWIND_DEBUG", "1"}, {"PARLOWIND_NO_HOTKEYS", "1"}}));
    ASSERT_TRUE(p.wait_for_line("SOURCE[0]=", 60s)) << p.stderr_text();
    std::string win = wait_for_window(60s);
    ASSERT_FALSE(win.empty()) << p.stderr_text();
    std::string geometry = output_of({"xdotool", "getwindowgeometry", win});
    EXPECT_NE(geometry.find("Geometry: 1010x730"), std::string::npos) << geometry;
    // Made smaller than its minimum by another client (there is no window manager here to refuse
    // it), the window grows back to at least 900 x 660.
    ASSERT_TRUE(run_ok({"xdotool", "windowsize", win, "500", "400"}));
    std::smatch size;
    auto until = std::chrono::steady_clock::now() + 30s;
    do {
        std::this_thread::sleep_for(200ms);
        geometry = output_of({"xdotool", "getwindowgeometry", win});
        ASSERT_TRUE(std::regex_search(geometry, size, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
    } while ((std::stoi(size[1]) < 900 || std::stoi(size[2]) < 660) && std::chrono::steady_clock::now() < until);
    EXPECT_GE(std::stoi(size[1]), 900) << geometry;
    EXPECT_GE(std::stoi(size[2]), 660) << geometry;
    ASSERT_TRUE(run_ok({"xdotool", "windowsize", win, "1010", "730"}));

    // A screenshot of the screen shows the window's drawing, not one flat colour.
    fs::path shot = home.path() / "shot.xwd";
    std::string colours;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A grab of the root can fail while the window is being redrawn: try again.
        if (!run_ok({"xwd", "-root", "-silent", "-out", shot.string()})) continue;
        colours = output_of({"convert", "xwd:" + shot.string(), "-format", "%k", "info:"});
        if (std::atoi(colours.c_str()) > 4) break;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(std::atoi(colours.c_str()), 4) << colours << p.stdout_text() << p.stderr_text();
    EXPECT_GT(fs::file_size(shot), 0u);

    // An idle window paints only what changed: once uncovered, it must paint itself again.
    std::string before;
    std::string steady = wait_for_pixels(win, shot, [&](const std::string& now) {
        bool same = now == before;
        before = now;
        return same;
    });
    ASSERT_FALSE(steady.empty());
    {
        parlowind::media::test::XClient x;
        std::string geometry = output_of({"xdotool", "getwindowgeometry", win});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(geometry, m, std::regex(R"(Position: (\d+),(\d+))"))) << geometry;
        xcb_window_t cover = x.window(static_cast<int16_t>(std::stoi(m[1])), static_cast<int16_t>(std::stoi(m[2])),
                                      1010, 730, 0xFF00FF, "", true);
        x.sync();
        ASSERT_NE(wait_for_pixels(win, shot, [&](const std::string& now) { return now != steady; }), steady)
            << "the cover did not show";
        x.destroy(cover);
        x.sync();
    }
    EXPECT_EQ(wait_for_pixels(win, shot, [&](const std::string& now) { return now == steady; }), steady)
        << "the uncovered window was not painted again";

    // A logout's SIGTERM closes the window the orderly way, through the teardown.
    p.signal(SIGTERM);
    auto rc = p.wait_exit(60s);
    ASSERT_TRUE(rc.has_value()) << "the program did not end";
    EXPECT_EQ(*rc, 0) << p.stdout_text() << p.stderr_text();
    // Settings were written at the teardown (saving is on without PARLOWIND_NO_SETTINGS).
    EXPECT_TRUE(fs::exists(home.path() / "cfg" / "Parlowind" / "settings.json"));
}

TEST(HostWindow, HotkeysStartAndStopABroadcast) {
    parlowind::media::test::Xvfb xvfb;
    ASSERT_TRUE(run_ok({"setxkbmap", "-display", xvfb.display(), "-option", "srvrkeys:none"}));
    parlowind::testing::SignalingServer server;
    TempDir home;
    ChildProcess p({host()}, host_env(home, {{"PARLOWIND_NO_SETTINGS", "1"}, {"PARLOWIND_SERVER", server.base_url()}}));
    ASSERT_FALSE(wait_for_window(60s).empty()) << p.stderr_text();
    ASSERT_TRUE(run_ok({"xdotool", "key", "ctrl+alt+F9"}));
    auto first = p.wait_for_line("LIVE=", 60s);
    if (!first || first->find("LIVE=1") == std::string::npos) {
        p.signal(SIGTERM);
        p.wait_exit(30s);
        FAIL() << p.stdout_text() << p.stderr_text();
    }
    ASSERT_TRUE(p.wait_for_line("ROOM_URL=", 60s));
    ASSERT_TRUE(run_ok({"xdotool", "key", "ctrl+alt+F9"}));
    EXPECT_TRUE(p.wait_for_line("LIVE=0", 60s)) << p.stdout_text();
    p.signal(SIGTERM);
    p.wait_exit(30s);
}

TEST(HostBroadcast, AutostartGoesLiveAndTheExitTimerClosesTheRoom) {
    parlowind::media::test::Xvfb xvfb;
    audio_test::PulseDaemon pulse;
    parlowind::testing::SignalingServer server;
    TempDir home;
    ChildProcess p({host()}, host_env(home, {{"PARLOWIND_NO_SETTINGS", "1"},
                                             {"PARLOWIND_NO_HOTKEYS", "1"},
                                             {"PARLOWIND_AUTOSTART", "1"},
                                             {"PARLOWIND_AUDIO_ALL", "1"},
                                             {"PARLOWIND_MAX_WIDTH", "1920"},
                                             {"PARLOWIND_EXIT_AFTER", "8"},
                                             {"PARLOWIND_SERVER", server.base_url()},
                                             {"PULSE_SERVER", pulse.server()}}));
    std::string room = wait_for_live_room(p);
    ASSERT_FALSE(room.empty());
    EXPECT_NE(room_status(server.base_url(), room).find("\"exists\":true"), std::string::npos);
    EXPECT_TRUE(p.wait_for_line("TELEMETRY=", 30s)) << p.stdout_text();
    // The exit timer closes the window; the teardown stops the broadcast, which closes the room.
    auto rc = p.wait_exit(90s);
    ASSERT_TRUE(rc.has_value()) << "the exit timer did not close the window";
    EXPECT_EQ(*rc, 0) << p.stderr_text();
    EXPECT_NE(room_status(server.base_url(), room).find("\"exists\":false"), std::string::npos);
}

// Started with its standard output closed (as some launchers do), the program's status lines
// must not land in whatever connection it opens next: it goes live, and the exit timer ends it
// cleanly, which closes the room.
TEST(HostBroadcast, StandardOutputClosedAtStart) {
    parlowind::media::test::Xvfb xvfb;
    parlowind::testing::SignalingServer server;
    TempDir home;
    ChildProcess p({"sh", "-c", "exec \"$0\" >&-", host()},
                   host_env(home, {{"PARLOWIND_NO_SETTINGS", "1"},
                                   {"PARLOWIND_NO_HOTKEYS", "1"},
                                   {"PARLOWIND_AUTOSTART", "1"},
                                   {"PARLOWIND_EXIT_AFTER", "2"},
                                   {"PARLOWIND_SERVER", server.base_url()}}));
    auto rc = p.wait_exit(60s);
    if (!rc) {
        p.signal(SIGKILL);
        p.wait_exit(30s);
        FAIL() << "the program did not end: " << p.stderr_text();
    }
    EXPECT_EQ(*rc, 0) << p.stderr_text();
}

// The tray menu clicked as a desktop's tray host does it: over the session bus, on the menu the
// indicator exports. A private bus; no tray host is needed for the menu to be there.
TEST(HostTray, MenuClicksHideShowStartPauseAndQuit) {
    parlowind::media::test::Xvfb xvfb;
    parlowind::testing::SignalingServer server;
    TempDir home;
    SessionBus bus(true);
    auto address = std::optional<std::string>(bus.address());
    auto opts = host_env(home, {{"PARLOWIND_NO_SETTINGS", "1"},
                                {"PARLOWIND_NO_HOTKEYS", "1"},
                                {"PARLOWIND_SERVER", server.base_url()},
                                {"DBUS_SESSION_BUS_ADDRESS", *address}});
    ChildProcess p({host()}, opts);
    ASSERT_TRUE(p.wait_for_line("TRAY=ready", 60s)) << p.stderr_text();
    // The tray host has the icon by then.
    EXPECT_TRUE(bus.tray_host().wait_for_line("ITEM=", 30s)) << bus.tray_host().stdout_text();
    ASSERT_FALSE(wait_for_window(60s).empty()) << p.stderr_text();

    // The menu's items by their texts, from whichever connection exports the menu.
    const std::string menu_path = "/org/ayatana/NotificationItem/parlowind_tray/Menu";
    auto gdbus = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"gdbus", "call", "--address", *address});
        return output_of(args);
    };
    std::string owner, layout;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (owner.empty() && std::chrono::steady_clock::now() < deadline) {
        std::string names = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                   "--method", "org.freedesktop.DBus.ListNames"});
        std::regex unique(R"('(:[0-9.]+)')");
        for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
            std::string out = gdbus({"--dest", (*it)[1], "--object-path", menu_path, "--method",
                                     "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"});
            if (out.find("Выход") != std::string::npos) {
                owner = (*it)[1];
                layout = out;
                break;
            }
        }
        if (owner.empty()) std::this_thread::sleep_for(300ms);
    }
    ASSERT_FALSE(owner.empty()) << "no connection exports the tray menu";
    // The item itself: an active application-status indicator with the program's icon.
    std::string item = gdbus({"--dest", owner, "--object-path", "/org/ayatana/NotificationItem/parlowind_tray",
                              "--method", "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    for (const char* expected : {"'Category': <'ApplicationStatus'>", "'Status': <'Active'>", "'IconName': <'parlowind-tray'>",
                                 "'Title': <'Parlowind'>"})
        EXPECT_NE(item.find(expected), std::string::npos) << expected << " in " << item;
    std::map<std::string, std::string> ids;
    std::regex entry(R"(\((\d+), \{'label': <'([^']*)'>\})");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), entry); it != std::sregex_iterator(); ++it)
        ids[(*it)[2]] = (*it)[1];
    for (const char* text : {"Показать окно", "Скрыть в трей", "Начать / остановить эфир", "Пауза / продолжить", "Выход"})
        ASSERT_TRUE(ids.count(text)) << text << " missing in " << layout;
    auto click = [&](const std::string& text) {
        ChildProcess call({"gdbus", "call", "--address", *address, "--dest", owner, "--object-path", menu_path,
                           "--method", "com.canonical.dbusmenu.Event", "--", ids[text], "clicked", "<int32 0>", "0"});
        auto rc = call.wait_exit(30s);
        EXPECT_TRUE(rc && *rc == 0) << text << ": " << call.stderr_text() << p.stderr_text();
    };
    click("Скрыть в трей");
    EXPECT_TRUE(window_visible(false)) << "hide";
    click("Показать окно");
    EXPECT_TRUE(window_visible(true)) << "show" << p.stderr_text();
    click("Начать / остановить эфир");
    auto live = p.wait_for_line("LIVE=", 60s);
    ASSERT_TRUE(live && live->find("LIVE=1") != std::string::npos) << p.stdout_text() << p.stderr_text();
    click("Пауза / продолжить");
    EXPECT_TRUE(p.wait_for_line("PAUSED=1", 60s)) << p.stdout_text();
    click("Выход");
    auto rc = p.wait_exit(60s);
    ASSERT_TRUE(rc.has_value()) << "quit did not close the program";
    EXPECT_EQ(*rc, 0) << p.stderr_text();
}

// "--minimized" hides the window into the tray only where there is a tray: on a session bus
// with no tray host the program says so, prints no TRAY=ready and keeps its window shown.
TEST(HostTray, StartMinimisedHidesOnlyWhenTheIconExists) {
    parlowind::media::test::Xvfb xvfb;
    for (bool tray_host : {false, true}) {
        SCOPED_TRACE(tray_host ? "tray host" : "no tray host");
        SessionBus bus(tray_host);
        TempDir home;
        ChildProcess p({host(), "--minimized"},
                       host_env(home, {{"PARLOWIND_NO_HOTKEYS", "1"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
        // The first autosave comes 5 s after the start: the first frame, where the window is
        // hidden or not, lies behind by then.
        const fs::path saved = home.path() / "cfg" / "Parlowind" / "settings.json";
        auto until = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(saved) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(fs::exists(saved)) << p.stderr_text();
        EXPECT_TRUE(window_visible(!tray_host, 5s)) << p.stderr_text();
        p.signal(SIGTERM);
        auto rc = p.wait_exit(60s);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0) << p.stderr_text();
        EXPECT_EQ(p.stdout_text().find("TRAY=ready") != std::string::npos, tray_host) << p.stdout_text();
        if (!tray_host) {
            EXPECT_NE(p.stderr_text().find("tray unavailable: no tray host on the session bus"), std::string::npos)
                << p.stderr_text();
        }
        EXPECT_EQ(tray_folders(home.path()), 0u);
    }
}

// A closed terminal (SIGHUP) and a lost X server end the program as a logout's SIGTERM does:
// the broadcast is stopped (the room is closed at once, not after the server's grace time),
// the settings are saved and the tray's icon folder is removed.
TEST(HostBroadcast, HangupAndALostXServerStopTheOrderlyWay) {
    for (bool kill_x : {false, true}) {
        SCOPED_TRACE(kill_x ? "X server killed" : "SIGHUP");
        parlowind::media::test::Xvfb xvfb;
        parlowind::testing::SignalingServer server;
        SessionBus bus(true);
        TempDir home;
        ChildProcess p({host()}, host_env(home, {{"PARLOWIND_NO_HOTKEYS", "1"},
                                                 {"PARLOWIND_AUTOSTART", "1"},
                                                 {"PARLOWIND_SERVER", server.base_url()},
                                                 {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
        ASSERT_TRUE(p.wait_for_line("TRAY=ready", 60s)) << p.stderr_text();
        std::string room = wait_for_live_room(p);
        ASSERT_FALSE(room.empty());
        EXPECT_EQ(tray_folders(home.path()), 1u);
        if (kill_x) xvfb.kill_now();
        else p.signal(SIGHUP);
        auto rc = p.wait_exit(60s);
        if (!rc) {
            p.signal(SIGKILL);
            p.wait_exit(30s);
            FAIL() << "the program did not end: " << p.stderr_text();
        }
        if (kill_x) {
            EXPECT_EQ(*rc, 1) << p.stderr_text();
            EXPECT_NE(p.stderr_text().find("Error: the connection to the X server was lost"), std::string::npos)
                << p.stderr_text();
        } else {
            EXPECT_EQ(*rc, 0) << p.stderr_text();
        }
        EXPECT_NE(room_status(server.base_url(), room).find("\"exists\":false"), std::string::npos);
        EXPECT_TRUE(fs::exists(home.path() / "cfg" / "Parlowind" / "settings.json"));
        EXPECT_EQ(tray_folders(home.path()), 0u);
    }
}
