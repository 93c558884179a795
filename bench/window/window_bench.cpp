// CPU use of the real parlowind_host with its window open, as a user runs it: a private X
// server of 1920x1080 (software OpenGL, no GPU), a private PulseAudio and the real signaling
// server. Two states, each in a fresh host process:
//   idle  - the window open, no broadcast;
//   live  - PARLOWIND_AUTOSTART=1 at 1920 wide and 30 fps while a window covering the screen
//           changes 30 times a second (so capture, preview and encoder all have work);
//   still - the same broadcast of a screen where nothing but the program's own window changes.
// CPU time comes from the kernel's tick counts (/proc/PID/stat and /proc/PID/task/*/stat)
// over the measuring window, whole process and per thread name.
//
// Usage: parlowind_window_bench [seconds per state, default 15] [host program, default ours]

#include <unistd.h>

#include <csignal>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// utime + stime of a /proc stat file, in ticks; the command name in `comm`, the parent in `ppid`.
long long stat_ticks(const fs::path& stat, std::string* comm = nullptr, pid_t* ppid = nullptr) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return -1;
    if (comm) *comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the name start with the state (field 3); the parent is 4, utime and stime 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 4 && ppid) *ppid = std::atoi(field.c_str());
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// Thread name with a trailing number dropped, so the graphics driver's workers add up.
std::string thread_group(std::string name) {
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == ':'))
        name.pop_back();
    if (!name.empty() && name.back() == '-') name.pop_back();
    return name.empty() ? "?" : name;
}

struct Sample {
    long long total = 0;
    std::map<pid_t, std::pair<std::string, long long>> threads;   // tid -> (group, ticks)
    std::map<pid_t, std::pair<std::string, long long>> children;  // pid -> (name, ticks)
};

Sample sample(pid_t pid) {
    Sample s;
    fs::path proc = fs::path("/proc") / std::to_string(pid);
    s.total = stat_ticks(proc / "stat");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::string comm;
        long long t = stat_ticks(task.path() / "stat", &comm);
        if (t >= 0) s.threads[std::atoi(task.path().filename().c_str())] = {thread_group(comm), t};
    }
    // Programs the host runs (the external encoder): their own CPU, next to the host's.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        pid_t child = std::atoi(entry.path().filename().c_str());
        if (child <= 0) continue;
        std::string comm;
        pid_t parent = 0;
        long long t = stat_ticks(entry.path() / "stat", &comm, &parent);
        if (t >= 0 && parent == pid) s.children[child] = {comm, t};
    }
    return s;
}

// Measures the process for `seconds`; prints the cores used in all and per thread group, the
// main thread (tid == pid) on its own.
double measure(const char* state, pid_t pid, int seconds) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    Sample a = sample(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Sample b = sample(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cores = (b.total - a.total) / hz / wall;
    std::map<std::string, double> groups;
    for (const auto& [tid, entry] : b.threads) {
        long long before = a.threads.count(tid) ? a.threads[tid].second : 0;
        std::string name = tid == pid ? "main thread" : entry.first;
        groups[name] += (entry.second - before) / hz / wall;
    }
    std::map<std::string, double> children;
    double children_cores = 0;
    for (const auto& [child, entry] : b.children) {
        long long before = a.children.count(child) ? a.children[child].second : 0;
        double c = (entry.second - before) / hz / wall;
        children[entry.first] += c;
        children_cores += c;
    }
    std::printf("%-5s host process: %.3f cores (%.0f%% of one core) over %.1f s; with its child processes %.3f cores\n",
                state, cores, cores * 100, wall, cores + children_cores);
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [name, c] : groups) sorted.push_back({c, name});
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [c, name] : sorted)
        if (c >= 0.005) std::printf("        %-28s %.3f cores\n", name.c_str(), c);
    for (const auto& [name, c] : children) std::printf("        child process %-14s %.3f cores\n", name.c_str(), c);
    std::fflush(stdout);
    return cores;
}

// A window over the whole screen whose contents change `fps` times a second: coloured blocks.
class ChangingScreen {
public:
    explicit ChangingScreen(int fps) : thread_([this, fps] { run(fps); }) {}
    ~ChangingScreen() {
        stop_ = true;
        thread_.join();
    }

private:
    void run(int fps) {
        parlowind::media::test::XClient x;
        xcb_window_t w = x.window(0, 0, 1920, 1080, 0x203040, "changing");
        xcb_gcontext_t gc = xcb_generate_id(x.c());
        xcb_create_gc(x.c(), gc, w, 0, nullptr);
        std::mt19937 rng(7);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            for (int i = 0; i < 40; ++i) {
                uint32_t colour = rng() & 0xFFFFFF;
                xcb_change_gc(x.c(), gc, XCB_GC_FOREGROUND, &colour);
                xcb_rectangle_t r{static_cast<int16_t>(rng() % 1800), static_cast<int16_t>(rng() % 1000),
                                  static_cast<uint16_t>(40 + rng() % 300), static_cast<uint16_t>(30 + rng() % 200)};
                xcb_poly_fill_rectangle(x.c(), w, gc, 1, &r);
            }
            x.sync();
            next += std::chrono::milliseconds(1000 / fps);
            std::this_thread::sleep_until(next);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

ProcessOptions host_env(const TempDir& home, std::map<std::string, std::string> extra) {
    ProcessOptions o;
    o.env = {{"XDG_CONFIG_HOME", (home.path() / "cfg").string()},
             {"XDG_RUNTIME_DIR", home.path().string()},
             {"HOME", home.path().string()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
             {"PARLOWIND_NO_SETTINGS", "1"},
             {"PARLOWIND_NO_HOTKEYS", "1"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
}

bool window_shown(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ChildProcess p({"xdotool", "search", "--onlyvisible", "--name", "^Parlowind 0\\.2\\.0$"});
        p.wait_exit(30s);
        if (!p.stdout_text().empty()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

void stop(ChildProcess& p) {
    p.signal(SIGTERM);
    if (!p.wait_exit(60s)) {
        p.signal(SIGKILL);
        p.wait_exit(30s);
    }
}

std::string last_line_with(const std::string& text, const std::string& needle) {
    auto at = text.rfind(needle);
    if (at == std::string::npos) return "-";
    return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::string host = argc > 2 ? argv[2] : parlowind::testing::program_path("parlowind_host").string();
    parlowind::media::test::Xvfb xvfb;
    audio_test::PulseDaemon pulse;
    parlowind::testing::SignalingServer server;
    std::printf("parlowind_host CPU, Xvfb 1920x1080, software OpenGL; %d s per state, %ld cores online\n", seconds,
                sysconf(_SC_NPROCESSORS_ONLN));

    {
        TempDir home;
        ChildProcess p({host}, host_env(home, {{"PULSE_SERVER", pulse.server()}}));
        if (!window_shown(60s)) {
            std::fprintf(stderr, "the window did not appear\n%s", p.stderr_text().c_str());
            return 1;
        }
        std::this_thread::sleep_for(3s);  // start-up work (source list, thumbnail) has settled
        measure("idle", p.pid(), seconds);
        stop(p);
    }
    // Live with a changing screen, then with a still one (the window itself is on the captured
    // screen, as when a person shares the monitor the program is on).
    for (bool changing : {true, false}) {
        std::optional<ChangingScreen> screen;
        if (changing) screen.emplace(30);
        TempDir home;
        ChildProcess p({host}, host_env(home, {{"PULSE_SERVER", pulse.server()},
                                               {"PARLOWIND_AUTOSTART", "1"},
                                               {"PARLOWIND_AUDIO_ALL", "1"},
                                               {"PARLOWIND_MAX_WIDTH", "1920"},
                                               {"PARLOWIND_FPS", "30"},
                                               {"PARLOWIND_SERVER", server.base_url()}}));
        if (!p.wait_for_line("TELEMETRY=", 90s)) {
            std::fprintf(stderr, "the broadcast did not go live\n%s%s", p.stdout_text().c_str(),
                         p.stderr_text().c_str());
            return 1;
        }
        std::this_thread::sleep_for(3s);
        measure(changing ? "live" : "still", p.pid(), seconds);
        std::printf("        last %s\n", last_line_with(p.stdout_text(), "TELEMETRY=").c_str());
        stop(p);
    }
    return 0;
}
