#pragma once
// A private PulseAudio daemon for the audio tests (own runtime folder, own socket, null
// sinks and a remapped source as a microphone), a tone player, and a tap on standard
// output that lets a test wait for the status lines.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/test_env.hpp"

namespace audio_test {

// Sinks "pw_out" ("Parlowind Out") and "pw_micsink", microphone "pw_mic" ("Parlowind Mic")
// remapped from pw_micsink's monitor; pw_out is the default sink; volumes at 100%.
class PulseDaemon {
public:
    PulseDaemon();
    ~PulseDaemon();
    const std::string& server() const { return server_; }
    // Runs pactl against this daemon; its standard output, or none when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& args);

private:
    parlowind::testing::TempDir dir_;
    std::string server_;
    std::unique_ptr<parlowind::testing::ChildProcess> daemon_;
};

// Plays a sine into a sink (float, 48 kHz, stereo) until destroyed. With `numbered` its two
// channels are aux0 and aux1 instead of front left and right.
class TonePlayer {
public:
    TonePlayer(std::string sink, double hz, float amplitude, bool numbered = false);
    ~TonePlayer();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Copies everything written to file descriptor 1 while it lives (and passes it on).
class StdoutTap {
public:
    StdoutTap();
    ~StdoutTap();
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0);
    std::string text() const;
    std::size_t count(const std::string& needle) const;

private:
    int saved_ = -1;
    int read_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::thread reader_;
};

}  // namespace audio_test
