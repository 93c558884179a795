#pragma once
// PulseAudio connection with its own mainloop, run only by the thread that owns it.
// Every wait here has a deadline: the loop is stepped with bounded polls, never left to
// block on its own, so a silent server or an idle stream cannot hold a caller.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

struct pa_mainloop;
struct pa_context;
struct pa_operation;

namespace parlowind::audio::pulse {

using Clock = std::chrono::steady_clock;

class Loop {
public:
    // A mainloop and a context connected to the server that PULSE_SERVER (or the client
    // configuration) names. Never spawns a server. Errors name the failing step.
    struct ConnectError {
        bool mainloop = false;  // the mainloop itself could not be made
        std::string text;
    };
    static std::unique_ptr<Loop> connect(Clock::time_point deadline, ConnectError& error);

    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    pa_context* context() const { return context_; }
    pa_mainloop* mainloop() const { return mainloop_; }

    // Polls and dispatches once, waiting at most `wait`.
    void step(std::chrono::microseconds wait);
    // Steps until `done` says so or the deadline passes; returns done().
    bool run_until(const std::function<bool()>& done, Clock::time_point deadline);
    // Runs an operation to its end; cancels it on time-out. Takes over the reference.
    bool finish(pa_operation* op, Clock::time_point deadline);

    bool context_good() const;
    // The text of the context's last error.
    std::string error_text() const;

private:
    Loop() = default;
    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace parlowind::audio::pulse
