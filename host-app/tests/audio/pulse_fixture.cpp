/*
 * Runs a private PulseAudio server for a test, plays sine tones into it and collects what the
 * process writes to standard output. The daemon has to be built first: its constructor points
 * PULSE_SERVER at its own socket and returns only once the server answers, and the tone player
 * connects through that variable. The output tap puts a pipe in place of descriptor 1, and its
 * reader thread passes the bytes on while appending them to a text guarded by a mutex. Waiting and
 * counting search that text.
 */
#include "pulse_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

namespace audio_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

PulseDaemon::PulseDaemon() {
    auto run = dir_.path() / "run";
    auto home = dir_.path() / "home";
    fs::create_directories(run);
    fs::create_directories(home);
    auto socket = (dir_.path() / "native").string();
    server_ = "unix:" + socket;
    // Set before anything in this process talks to a sound server.
    ::setenv("PULSE_SERVER", server_.c_str(), 1);

    parlowind::testing::ProcessOptions options;
    options.env = {{"XDG_RUNTIME_DIR", run.string()}, {"HOME", home.string()}};
    // The child would otherwise inherit the PULSE_SERVER set just above.
    options.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"};
    // With -n the default configuration is skipped, so the modules listed here are the ones loaded
    // at startup. Their order matters: pw_micsink must exist before the remapped source names its
    // monitor as master.
    daemon_ = std::make_unique<parlowind::testing::ChildProcess>(
        std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disable-shm=yes",
            "--log-target=stderr", "--log-level=error",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
            "--load=module-null-sink sink_name=pw_out rate=48000 sink_properties='device.description=\"Parlowind Out\"'",
            "--load=module-null-sink sink_name=pw_micsink rate=48000",
            "--load=module-remap-source source_name=pw_mic master=pw_micsink.monitor "
            "source_properties='device.description=\"Parlowind Mic\"'"},
        options);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The socket file alone does not prove that the server answers, so pactl has to succeed as
        // well. It is not started until the file is there.
        if (fs::exists(socket) && pactl({"info"})) {
            ready = true;
            break;
        }
        // A daemon that has already exited ends the wait early, and its error output goes into the
        // exception.
        if (!daemon_->running()) break;
        std::this_thread::sleep_for(50ms);
    }
    if (!ready) throw std::runtime_error("pulseaudio did not start: " + daemon_->stderr_text());
    pactl({"set-default-sink", "pw_out"});
    pactl({"set-sink-volume", "pw_out", "100%"});
    pactl({"set-sink-volume", "pw_micsink", "100%"});
    pactl({"set-source-volume", "pw_mic", "100%"});
    pactl({"set-source-volume", "pw_out.monitor", "100%"});
    pactl({"set-source-volume", "pw_micsink.monitor", "100%"});
}

// Asks politely first and kills after 5 s; the second wait covers the killed process. dir_ is
// declared before daemon_, so the folder is removed after the process object is gone.
PulseDaemon::~PulseDaemon() {
    daemon_->signal(SIGTERM);
    if (!daemon_->wait_exit(5s)) daemon_->signal(SIGKILL);
    daemon_->wait_exit(5s);
}

// Starts a new pactl process and blocks until it ends. A run longer than 10 s counts as failed,
// like a nonzero exit code.
std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    parlowind::testing::ProcessOptions options;
    options.env = {{"PULSE_SERVER", server_}};
    parlowind::testing::ChildProcess p(argv, options);
    auto rc = p.wait_exit(10s);
    if (!rc || *rc != 0) return std::nullopt;
    return p.stdout_text();
}

TonePlayer::TonePlayer(std::string sink, double hz, float amplitude, bool numbered) {
    thread_ = std::thread([this, sink = std::move(sink), hz, amplitude, numbered] {
        pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_channel_map map;
        pa_channel_map_init(&map);
        map.channels = 2;
        map.map[0] = PA_CHANNEL_POSITION_AUX0;
        map.map[1] = PA_CHANNEL_POSITION_AUX1;
        // The second field is the target buffer in bytes: 48000 frames * 8 bytes / 20 = 19200, or
        // 50 ms. The value -1 leaves a field to the server.
        pa_buffer_attr attr{static_cast<uint32_t>(-1), 48000 * 8 / 20, static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "parlowind-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &sample_format,
                                     numbered ? &map : nullptr, &attr, &err);
        // The failure is recorded from this thread without stopping the test, which then runs on
        // without a tone.
        if (s == nullptr) {
            ADD_FAILURE() << "tone player: " << pa_strerror(err);
            return;
        }
        std::vector<float> buf(480 * 2);
        uint64_t frame = 0;
        while (!stop_.load()) {
            for (std::size_t i = 0; i < 480; ++i, ++frame) {
                float v = amplitude *
                          static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000.0));
                buf[2 * i] = v;
                buf[2 * i + 1] = v;
            }
            // The write blocks while the buffer is full, and this paces the loop. The stop flag is
            // looked at once per 480 frames, 10 ms of sound.
            if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
        }
        pa_simple_free(s);
    });
}

TonePlayer::~TonePlayer() {
    stop_.store(true);
    thread_.join();
}

StdoutTap::StdoutTap() {
    // Text still buffered from before must go to the real output, not into the pipe.
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(read_fd_, buf, sizeof buf);
            // Zero means that the last write end is closed, which is how the destructor ends this
            // thread.
            if (n <= 0) break;
            (void)!::write(saved_, buf, static_cast<size_t>(n));
            std::lock_guard lock(mutex_);
            text_.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
    });
}

StdoutTap::~StdoutTap() {
    // Buffered text has to enter the pipe before descriptor 1 is switched back, or the tap would
    // miss it.
    std::fflush(stdout);
    ::dup2(saved_, 1);  // the pipe's last write end goes: the reader sees its end
    reader_.join();
    ::close(read_fd_);
    ::close(saved_);
}

// The whole text from `from` on is searched again after each read, so a needle split across two
// reads is still found. Returns false on timeout.
bool StdoutTap::wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(needle, from) != std::string::npos; });
}

std::string StdoutTap::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::size_t StdoutTap::count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace audio_test
