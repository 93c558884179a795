/*
 * Checks how a viewer's silence is turned into a disconnection, first as a rule on plain values,
 * then as a replay of timed steps, last as a coroutine on a real executor. In the replay, lists of
 * steps are merged by time and fed to a fresh watch, and its callback notes each report with the
 * time of the step being fed. The first two need no waiting, as the time is passed in; only the
 * last runs on the real clock, with a limit of 200 ms.
 */
#include "rtc/viewer_watch.hpp"

#include <ostream>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;
using S = PeerConnectionState;

// The origin lies 1000 hours past the clock's epoch, so a step at 0 s is not the same moment as a
// default time point.
const WatchClock::time_point kStart = WatchClock::time_point{} + 1000h;
WatchClock::time_point at(std::chrono::milliseconds t) { return kStart + t; }

TEST(ViewerWatchRule, SilenceTurnsOnlyAConnectedConnectionIntoDisconnected) {
    struct Row {
        const char* what;
        S engine;
        // Both are offsets from kStart. The silence judged is now minus heard, so 10 s and 25 s
        // make 15 s.
        std::chrono::milliseconds heard, now;
        S expected;
    };
    // The limit itself already counts as lost: 14.999 s of silence keeps Connected, 15 s does not.
    // The rows in other states are silent for as long as 300 s to show that the engine's own state
    // then passes through unchanged.
    const Row rows[] = {
        {"heard just now", S::Connected, 10s, 10s, S::Connected},
        {"silent just under the limit", S::Connected, 10s, 24'999ms, S::Connected},
        {"silent for the limit", S::Connected, 10s, 25s, S::Disconnected},
        {"silent for minutes", S::Connected, 0s, 300s, S::Disconnected},
        {"not connected yet", S::Connecting, 0s, 300s, S::Connecting},
        {"new", S::New, 0s, 300s, S::New},
        {"the engine's own disconnection", S::Disconnected, 300s, 300s, S::Disconnected},
        {"failed stays failed", S::Failed, 0s, 300s, S::Failed},
        {"closed stays closed", S::Closed, 0s, 300s, S::Closed},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(watched_state(r.engine, at(r.heard), at(r.now), kViewerSilenceLimit), r.expected) << r.what;
    }
}

// Steps fed to a watch at given moments.
struct Engine {
    S state;
};
struct Heard {};
struct Check {};
struct Close {};
struct Step {
    std::chrono::milliseconds t;
    std::variant<Engine, Heard, Check, Close> what;
};

struct Report {
    std::chrono::milliseconds t;
    S state;
    // Needed to compare whole vectors of reports with EXPECT_EQ.
    bool operator==(const Report&) const = default;
};
// GoogleTest prints reports through this when a row fails, instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{" << r.t.count() << " ms: state " << int(r.state) << "}";
}

// The viewer's packets every `every` from `from` to `to`.
std::vector<Step> packets(std::chrono::milliseconds from, std::chrono::milliseconds to, std::chrono::milliseconds every) {
    std::vector<Step> out;
    // Both ends are included when the step lands on them. From 3 s to 600 s every 7 s the last
    // packet is at 598 s.
    for (auto t = from; t <= to; t += every) out.push_back({t, Heard{}});
    return out;
}
// A look every second up to `to`, as the session's engine does.
std::vector<Step> checks(std::chrono::milliseconds to) {
    std::vector<Step> out;
    for (auto t = 0ms; t <= to; t += 1s) out.push_back({t, Check{}});
    return out;
}
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    // Same moment: the engine and the packets come before the look.
    std::stable_sort(out.begin(), out.end(), [](const Step& a, const Step& b) {
        // The sort must be stable: an engine change and a packet at the same moment compare equal
        // and keep the order of the parts given to join.
        if (a.t != b.t) return a.t < b.t;
        return !std::holds_alternative<Check>(a.what) && std::holds_alternative<Check>(b.what);
    });
    return out;
}

std::vector<Report> run(const std::vector<Step>& steps, S* final_state = nullptr) {
    std::vector<Report> reports;
    // Declared before the watch because the callback reads it by reference. It is set before each
    // call into the watch, so a report carries the time of the step that caused it.
    std::chrono::milliseconds now{};
    ViewerWatch watch([&](S s) { reports.push_back({now, s}); });
    for (const auto& step : steps) {
        now = step.t;
        if (const auto* e = std::get_if<Engine>(&step.what)) watch.engine_changed(e->state, at(now));
        if (std::holds_alternative<Heard>(step.what)) watch.heard(at(now));
        if (std::holds_alternative<Check>(step.what)) watch.check(at(now));
        if (std::holds_alternative<Close>(step.what)) watch.close();
    }
    // Closing adds no report, so the state after it can only be seen by asking the watch.
    if (final_state) *final_state = watch.state();
    return reports;
}

TEST(ViewerWatchReports, WhatTheSessionIsToldOverTime) {
    struct Row {
        const char* what;
        std::vector<Step> steps;
        std::vector<Report> expected;
    };
    // Looks come once a second, so a loss is reported at the first look with 15 s of silence
    // behind it. With the last packet at 30 s, the look at 44 s sees 14 s and says nothing, and
    // the look at 45 s reports Disconnected.
    const std::vector<Row> rows = {
        {"a viewer reporting every 7 s, media or not, is never lost",
         join({{{0s, Engine{S::Connecting}}, {2s, Engine{S::Connected}}}, packets(3s, 600s, 7s), checks(600s)}),
         {{0s, S::Connecting}, {2s, S::Connected}}},
        {"a viewer that vanishes is lost 15 s after its last packet",
         join({{{0s, Engine{S::Connected}}}, packets(0s, 30s, 500ms), checks(120s)}),
         {{0s, S::Connected}, {45s, S::Disconnected}}},
        {"a viewer that never sends counts from the moment it connected",
         join({{{5s, Engine{S::Connected}}}, checks(60s)}),
         {{5s, S::Connected}, {20s, S::Disconnected}}},
        {"packets before connecting do not count",
         join({{{0s, Engine{S::Connecting}}, {10s, Engine{S::Connected}}}, packets(0s, 9s, 1s), checks(60s)}),
         {{0s, S::Connecting}, {10s, S::Connected}, {25s, S::Disconnected}}},
        {"a viewer heard again is connected again",
         join({{{0s, Engine{S::Connected}}}, packets(0s, 10s, 1s), packets(40s, 60s, 1s), checks(60s)}),
         {{0s, S::Connected}, {25s, S::Disconnected}, {40s, S::Connected}}},
        {"the engine's failure follows the silence",
         join({{{0s, Engine{S::Connected}}, {48s, Engine{S::Failed}}}, packets(0s, 10s, 1s), checks(60s)}),
         {{0s, S::Connected}, {25s, S::Disconnected}, {48s, S::Failed}}},
        {"a repeated engine state is told once",
         join({{{0s, Engine{S::Connected}}, {1s, Engine{S::Connected}}, {2s, Engine{S::Failed}}, {3s, Engine{S::Failed}}},
               checks(5s)}),
         {{0s, S::Connected}, {2s, S::Failed}}},
        {"after close nothing more is told",
         join({{{0s, Engine{S::Connected}}, {5s, Close{}}, {30s, Engine{S::Failed}}}, checks(60s)}),
         {{0s, S::Connected}}},
    };
    for (const auto& r : rows) {
        // The whole list is compared, so a Disconnected told again at each later look would fail
        // the row.
        EXPECT_EQ(run(r.steps), r.expected) << r.what;
    }
    S last{};
    run(join({{{0s, Engine{S::Connected}}, {5s, Close{}}}, checks(30s)}), &last);
    EXPECT_EQ(last, S::Closed);
}

// The periodic look on a real executor: it tells of the silence, then ends with the watch.
TEST(ViewerWatchTask, LooksUntilTheWatchIsClosed) {
    boost::asio::io_context io;
    // The callback runs on this thread for the first report and on the runner for the silence, so
    // the list needs a lock.
    std::mutex mutex;
    std::vector<S> reports;
    auto watch = std::make_shared<ViewerWatch>(
        [&](S s) {
            std::lock_guard lock(mutex);
            reports.push_back(s);
        },
        200ms);
    // The coroutine does not start here: it waits until io.run() is called. Spawning it before the
    // runner starts also gives run() work, without which it would return at once.
    boost::asio::co_spawn(io, run_viewer_watch(watch, 20ms), boost::asio::detached);
    watch->engine_changed(S::Connected, WatchClock::now());
    std::thread runner([&] { io.run(); });
    auto deadline = WatchClock::now() + 60s;
    auto disconnected = [&] {
        std::lock_guard lock(mutex);
        return reports.size() == 2 && reports[1] == S::Disconnected;
    };
    while (!disconnected() && WatchClock::now() < deadline) std::this_thread::sleep_for(10ms);
    // An expectation rather than an assertion, so that a failure still reaches close and join.
    // Destroying a joinable thread would end the whole program.
    EXPECT_TRUE(disconnected());
    watch->close();
    runner.join();  // the task ended: nothing else keeps the context running
    std::lock_guard lock(mutex);
    // Read after the join, so this also shows that closing added no third report.
    EXPECT_EQ(reports, (std::vector<S>{S::Connected, S::Disconnected}));
}

}  // namespace
}  // namespace parlowind::rtc
