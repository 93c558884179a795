#pragma once
// Noticing a viewer that is gone without a word (its network or its browser died). The
// engine's ICE agent learns of it late or never, so the connection would look up for good.
// Any live viewer keeps sending: receiver reports and feedback on its RTCP, data-channel
// traffic, every few seconds also when the host sends little or nothing (a still or paused
// picture). The watch therefore looks at what comes from the viewer, never at what goes to it,
// and counts a connection that has heard nothing for a while as disconnected, until the viewer
// is heard again.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc {

using WatchClock = std::chrono::steady_clock;

// A live viewer reports at least every 5 to 7 s; three times that before it counts as gone.
inline constexpr std::chrono::seconds kViewerSilenceLimit{15};
// How often the state is looked at.
inline constexpr std::chrono::seconds kViewerWatchPeriod{1};

// The state the session is told: the engine's, except that a connection the engine calls
// connected is disconnected once nothing has come from the viewer for `limit` since
// `last_heard` (its last packet, or the moment it connected when that is later).
PeerConnectionState watched_state(PeerConnectionState engine, WatchClock::time_point last_heard,
                                  WatchClock::time_point now, WatchClock::duration limit);

// The engine's state and the viewer's last packet, fed from the engine's threads, and the
// state last reported. Every report goes through `report` in order, one at a time, and only
// when the watched state changes (the engine may repeat a state).
class ViewerWatch {
public:
    explicit ViewerWatch(std::function<void(PeerConnectionState)> report,
                         WatchClock::duration limit = kViewerSilenceLimit);

    // A packet came from the viewer. Cheap: called for every packet.
    void heard(WatchClock::time_point now);
    // The engine reports a new state.
    void engine_changed(PeerConnectionState state, WatchClock::time_point now);
    // A periodic look: silence shows here.
    void check(WatchClock::time_point now);
    // The connection is closed: no more reports, and the periodic look ends.
    void close();

    PeerConnectionState state() const;
    bool closed() const;

private:
    void update(WatchClock::time_point now);  // with mutex_ held

    std::function<void(PeerConnectionState)> report_;
    WatchClock::duration limit_;
    std::atomic<WatchClock::rep> heard_{WatchClock::time_point::min().time_since_epoch().count()};
    mutable std::mutex mutex_;
    PeerConnectionState engine_ = PeerConnectionState::New;
    WatchClock::time_point connected_at_{};
    PeerConnectionState reported_ = PeerConnectionState::New;
    bool closed_ = false;
};

// Looks at the watch every `period` on the caller's executor until the watch is closed or gone.
boost::asio::awaitable<void> run_viewer_watch(std::weak_ptr<ViewerWatch> watch,
                                              WatchClock::duration period = kViewerWatchPeriod);

}  // namespace parlowind::rtc
