/*
 * Joins the engine's connection state with the time of the viewer's last packet and passes the
 * result on when it changes. Packets only advance an atomic stamp; engine changes and the periodic
 * look take the mutex and both end in update, which reads the stamp and decides. Closing fixes the
 * state under the same mutex, so neither path reports afterwards and the periodic coroutine ends
 * at its next look.
 */
#include "rtc/viewer_watch.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlowind::rtc {

PeerConnectionState watched_state(PeerConnectionState engine, WatchClock::time_point last_heard,
                                  WatchClock::time_point now, WatchClock::duration limit) {
    // Reaching the limit already counts as silence: with 15 s, a gap of 14.9 s stays Connected and
    // one of exactly 15 s gives Disconnected.
    if (engine == PeerConnectionState::Connected && now - last_heard >= limit) return PeerConnectionState::Disconnected;
    return engine;
}

ViewerWatch::ViewerWatch(std::function<void(PeerConnectionState)> report, WatchClock::duration limit)
    : report_(std::move(report)), limit_(limit) {}

void ViewerWatch::heard(WatchClock::time_point now) {
    auto stamp = now.time_since_epoch().count();
    auto seen = heard_.load(std::memory_order_relaxed);
    // The stamp only moves forward. A failed exchange reloads seen, so a thread with an older time
    // leaves without writing.
    while (seen < stamp && !heard_.compare_exchange_weak(seen, stamp, std::memory_order_relaxed)) {
    }
}

void ViewerWatch::engine_changed(PeerConnectionState state, WatchClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Silence counts from the moment of connecting, not from packets of an earlier attempt.
    if (state == PeerConnectionState::Connected && engine_ != PeerConnectionState::Connected) connected_at_ = now;
    engine_ = state;
    update(now);
}

void ViewerWatch::check(WatchClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    update(now);
}

void ViewerWatch::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Sets the reported state directly, so closing itself makes no report.
    engine_ = reported_ = PeerConnectionState::Closed;
}

PeerConnectionState ViewerWatch::state() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

bool ViewerWatch::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void ViewerWatch::update(WatchClock::time_point now) {
    // Before the first packet the stamp is the smallest time point; taking the later of it and
    // connected_at_ keeps the subtraction from overflowing.
    WatchClock::time_point heard{WatchClock::duration(heard_.load(std::memory_order_relaxed))};
    auto state = watched_state(engine_, std::max(heard, connected_at_), now, limit_);
    if (state == reported_) return;
    reported_ = state;
    // Under the lock, so that reports from the engine's thread and the periodic look keep
    // their order; the report only queues an event.
    if (report_) report_(state);
}

boost::asio::awaitable<void> run_viewer_watch(std::weak_ptr<ViewerWatch> watch, WatchClock::duration period) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        {
            // The strong reference ends with this block, so the wait below does not keep the watch
            // alive.
            auto w = watch.lock();
            if (!w || w->closed()) co_return;
            w->check(WatchClock::now());
        }
        boost::system::error_code ec;
        timer.expires_after(period);
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace parlowind::rtc
