#pragma once
// The X11 capture layer: lists monitors and windows and captures one of them on a thread of
// its own, handing BGRA frames (cursor drawn in; the alpha byte undefined) to a callback.
// Everything X11 stays behind this header.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace parlowind::media::x11 {

// One capturable monitor or window.
//
// Identifiers are 32 bits. A window's is its X window id. A monitor's is an id of ours that
// stays put while the monitor layout stays put: the XID of the monitor's first RandR output,
// or the atom of the monitor's name when it has no output; without RandR the single screen
// is one monitor whose id is the root window's id.
struct Target {
    bool is_window = false;
    uint32_t id = 0;
    std::string title;  // window title as the window gives it (UTF-8); empty for monitors
    // Monitor area on the root window (for windows: their size when listed).
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};

// Monitors in RandR's order, then the top-level windows of other processes that are not tool
// windows, top of the stack first: every window the window manager manages, shown or not
// (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST), or without a window manager the root's
// mapped children. Empty when no display can be opened.
std::vector<Target> list_targets();

// One frame as the layer holds it; valid only during the callback, unless `lent` is set:
// then `data` is memory the frame may keep, unchanged and unused by the layer, for as long
// as a copy of `lent` is held.
struct FrameView {
    const uint8_t* data = nullptr;  // BGRA; the alpha byte is undefined
    uint32_t width = 0;
    uint32_t height = 0;
    std::size_t stride = 0;  // bytes per row
    std::shared_ptr<const void> lent;
};

using FrameCallback = std::function<Result<void>(const FrameView&)>;

// How a capture thread ended on its own.
struct Exit {
    enum class Kind { Exited, Panicked, Failed } kind = Kind::Exited;
    std::string error;  // for Failed
};

// A running capture: its thread delivers one frame at once, then one whenever the picture
// or the cursor changes, at most `fps` a second. A window that is not shown (unmapped) gives
// no frames until it is mapped, whether at the start or later. A closed window or a vanished monitor ends
// the thread normally; an X error or a callback error ends it with that error.
class Capture {
public:
    // `border_required` has no X11 counterpart and changes nothing.
    static Result<std::unique_ptr<Capture>> start(const Target& target, bool border_required, uint32_t fps,
                                                  FrameCallback on_frame);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Tells the thread to stop and waits for it.
    void stop();
    bool finished() const { return finished_.load(); }
    // How the thread ended, once it has.
    std::optional<Exit> exit() const;
    // Whether frames come through MIT-SHM (false after the server refused our segment once).
    bool uses_shared_memory() const;

    struct Impl;

private:
    Capture() = default;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::optional<Exit> exit_;
    int wake_fd_ = -1;
};

// The poll time-out for a deadline `left` away, to the nanosecond (the kernel rounds it up,
// so the wait never ends before the deadline, and a frame interval is not stretched to
// whole milliseconds): 0 when it has passed, at most 1 s.
timespec poll_timeout(std::chrono::steady_clock::duration left);

}  // namespace parlowind::media::x11
