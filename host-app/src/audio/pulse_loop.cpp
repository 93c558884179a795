/*
 * Drives a PulseAudio connection by hand on the caller's thread. connect() builds the mainloop and
 * context, then waits through run_until(), which alternates between testing a condition and
 * calling step(). finish() waits for a single operation the same way, so server replies are
 * handled only while one of these calls is running.
 */
#include "audio/pulse_loop.hpp"

#include <algorithm>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

namespace parlowind::audio::pulse {

std::unique_ptr<Loop> Loop::connect(Clock::time_point deadline, ConnectError& error) {
    std::unique_ptr<Loop> loop(new Loop());
    loop->mainloop_ = pa_mainloop_new();
    if (loop->mainloop_ == nullptr) {
        error = {true, "cannot create the PulseAudio mainloop"};
        return nullptr;
    }
    loop->context_ = pa_context_new(pa_mainloop_get_api(loop->mainloop_), "parlowind");
    if (loop->context_ == nullptr) {
        error = {false, "cannot create the PulseAudio context"};
        return nullptr;
    }
    // No autospawn: listing and capture must never start a sound server behind the user's back.
    if (pa_context_connect(loop->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = {false, loop->error_text()};
        return nullptr;
    }
    // Failure settles the wait as well as readiness, so a refused connection returns at once
    // instead of using up the deadline; the state is read again below to tell the two apart.
    bool settled = loop->run_until(
        [&] {
            auto s = pa_context_get_state(loop->context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    if (!settled) {
        error = {false, "timed out connecting to the sound server"};
        return nullptr;
    }
    if (pa_context_get_state(loop->context_) != PA_CONTEXT_READY) {
        error = {false, loop->error_text()};
        return nullptr;
    }
    return loop;
}

// Also cleans up after a connect() that gave up halfway, hence the null checks. The context goes
// first because it runs on the mainloop's API.
Loop::~Loop() {
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (mainloop_ != nullptr) pa_mainloop_free(mainloop_);
}

void Loop::step(std::chrono::microseconds wait) {
    // A negative timeout would make the poll block without limit, so it is raised to zero.
    if (pa_mainloop_prepare(mainloop_, static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0) return;
    if (pa_mainloop_poll(mainloop_) < 0) return;
    pa_mainloop_dispatch(mainloop_);
}

bool Loop::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        if (done()) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        auto left = duration_cast<microseconds>(deadline - now);
        // With 120 ms left and no events, the waits are at most 50, 50 and 20 ms.
        step(std::min<microseconds>(left, milliseconds(50)));
    }
}

bool Loop::finish(pa_operation* op, Clock::time_point deadline) {
    if (op == nullptr) return false;
    // Losing the context ends the wait too.
    bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !context_good(); },
                          deadline);
    bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    // Cancelling keeps the operation's callback from running later, when the data it points to may
    // be gone.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

bool Loop::context_good() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string Loop::error_text() const {
    int err = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    const char* text = pa_strerror(err);
    return text != nullptr ? text : "unknown error";
}

}  // namespace parlowind::audio::pulse
