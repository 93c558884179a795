// Prints the mixer's cost per 20 ms block (1, 2 and 4 devices, echo canceller off and on)
// as a share of real time, and the latency from sound played into a sink to the Opus
// packet that carries it (needs the pulseaudio program; it starts a private daemon).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <opus/opus.h>
#include <pulse/simple.h>

#include "audio/mixer.hpp"

namespace pa = parlowind::audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs in two independent halves. The first pushes ready-made noise straight through a mixer core
// as fast as it will go, so the result is processing time alone. The second plays tone bursts into
// a null sink on a daemon it spawns, decodes the packets the running mixer sends back, and stops
// the clock at the first loud one. The daemon's start has to come first there, since it points
// this process at the private socket through the environment.
extern char** environ;

namespace {

// The state is passed by reference and carries on from block to block, so blocks differ while
// every run sees the same sound. The top 24 bits fit a float exactly and map to [-amplitude,
// amplitude): a shifted value of 2^23 gives 0.5 * 2 - 1 = 0.
std::vector<float> noise_block(uint32_t& state, float amplitude) {
    std::vector<float> b(pa::kBlockValues);
    for (float& x : b) {
        state = state * 1664525u + 1013904223u;
        x = amplitude * (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
    }
    return b;
}

void bench_cost(int devices, bool aec) {
    std::vector<std::string> ids;
    // Kinds alternate from loopback: four devices give loopback:s0, mic:m1, loopback:s2, mic:m3,
    // while a single device is a loopback with no microphone beside it.
    for (int i = 0; i < devices; ++i) ids.push_back(i % 2 == 0 ? "loopback:s" + std::to_string(i) : "mic:m" + std::to_string(i));
    pa::MixerCore core(ids, Clock::now());
    if (!core.init_encoder()) return;
    uint32_t state = 7;
    const int blocks = 500;  // 10 s of sound
    std::vector<std::vector<float>> input;
    // All noise is made before the clock starts, so its cost stays out of the figure. Blocks are
    // stored device by device within each block: with 2 devices, block 3 of device 1 is at index
    // 7.
    for (int i = 0; i < blocks * devices; ++i) input.push_back(noise_block(state, 0.2f));
    auto t0 = Clock::now();
    for (int b = 0; b < blocks; ++b) {
        for (int d = 0; d < devices; ++d) core.add_samples(static_cast<std::size_t>(d), input[static_cast<std::size_t>(b * devices + d)]);
        (void)core.build_block(true, aec, Clock::now());
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double per_block_us = secs / blocks * 1e6;
    std::printf("mixer devices=%d aec=%s: %.1f us per 20 ms block, %.4f of real time%s\n", devices,
                aec ? "on " : "off", per_block_us, per_block_us / 20000.0,
                aec && devices < 2 ? " (no canceller without both kinds)" : "");
}

// Owns the child process and its temporary directory; the destructor also cleans up after a
// start() that failed halfway.
struct Daemon {
    pid_t pid = -1;
    std::filesystem::path dir;
    bool start() {
        char tmpl[] = "/tmp/parlowind-audio-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        std::filesystem::create_directories(dir / "run");
        std::filesystem::create_directories(dir / "home");
        std::string socket = (dir / "native").string();
        // Clients in this process that name no server, such as the player opened with a null
        // server below, now connect to this socket.
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                         "--use-pid-file=no", "--disable-shm=yes", "--log-level=error",
                                         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                         "--load=module-null-sink sink_name=bench_out rate=48000"};
        // These pointers borrow the strings in args, which must stay unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store = {"XDG_RUNTIME_DIR=" + (dir / "run").string(), "HOME=" + (dir / "home").string(),
                                              "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
        // Waits at most 100 * 50 ms = 5 s. The sink module is listed after the socket module, so
        // the socket can exist before the sink does; the extra 200 ms allows for that.
        for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(200ms);
        return std::filesystem::exists(socket);
    }
    ~Daemon() {
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal. Waiting for the exit keeps the directory in place while the daemon still runs.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

void bench_latency() {
    // Declared first so that it is destroyed last, after the mixer, on every return path.
    Daemon daemon;
    if (!daemon.start()) {
        std::printf("latency: no private pulseaudio daemon, skipped\n");
        return;
    }
    auto [tx, rx] = parlowind::make_channel<pa::EncodedAudioPacket>();
    auto mixer = pa::start_audio_mixer({"loopback:bench_out"}, std::make_shared<parlowind::AudioMixShared>(),
                                       parlowind::make_flag(false), parlowind::make_flag(false), tx);
    tx = {};
    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    // The second field is the target buffer length: 48000 * 8 / 100 = 3840 bytes, or 10 ms of
    // stereo float. The -1 fields leave the choice to the server.
    pa_buffer_attr attr{static_cast<uint32_t>(-1), 48000 * 8 / 100, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                        static_cast<uint32_t>(-1)};
    int err = 0;
    pa_simple* player = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "bench_out", "burst", &sample_format, nullptr, &attr, &err);
    if (player == nullptr) {
        std::printf("latency: cannot play: %d\n", err);
        mixer.request_stop();
        return;
    }
    int dec_err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &dec_err);
    std::vector<float> silence(480 * 2, 0.0f), burst(480 * 2);
    std::vector<double> latencies, ahead_ms;
    std::vector<int16_t> pcm(1920);
    for (int round = 0; round < 10; ++round) {
        // Half a second of silence, then a burst; the clock starts when the burst is queued.
        // What the player and the sink still hold ahead of it is part of the figure.
        for (int i = 0; i < 50; ++i) pa_simple_write(player, silence.data(), silence.size() * 4, &err);
        // Drops packets from the silence and from the previous burst's tail, which would otherwise
        // be taken for this burst.
        while (rx.try_recv().status == parlowind::RecvStatus::Ok) {
        }
        ahead_ms.push_back(static_cast<double>(pa_simple_get_latency(player, &err)) / 1000.0);
        auto onset = Clock::now();
        for (std::size_t i = 0; i < 480; ++i) {
            // 480 samples hold exactly 10 cycles of 1 kHz, so repeated writes join without a
            // click.
            float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
            burst[2 * i] = burst[2 * i + 1] = v;
        }
        std::atomic<bool> done{false};
        // Writes block once the buffer is full, so they need their own thread while this one
        // receives. It plays at most 20 * 10 ms.
        std::thread writer([&] {
            for (int i = 0; i < 20 && !done; ++i) pa_simple_write(player, burst.data(), burst.size() * 4, &err);
        });
        auto until = Clock::now() + 2s;
        while (Clock::now() < until) {
            auto r = rx.recv_for(50ms);
            if (r.status != parlowind::RecvStatus::Ok) continue;
            int n = opus_decode(dec, r.value->data.data(), static_cast<opus_int32>(r.value->data.size()), pcm.data(), 960, 0);
            int loud = 0;
            for (int i = 0; i < n * 2; ++i) loud += std::abs(pcm[static_cast<std::size_t>(i)]) > 3000;
            // The tone peaks near 16384, so silence stays far below 3000, and just over 20 of a
            // packet's 1920 values are enough to catch a burst that starts late in it.
            if (loud > 20) {
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - onset).count());
                break;
            }
        }
        done = true;
        // The next round rewrites burst and uses the player again, so the writer must have
        // finished. A round that heard nothing within 2 s adds no latency.
        writer.join();
    }
    pa_simple_free(player);
    opus_decoder_destroy(dec);
    mixer.request_stop();
    std::this_thread::sleep_for(500ms);
    if (latencies.empty()) {
        std::printf("latency: no burst came through\n");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(ahead_ms.begin(), ahead_ms.end());
    std::printf("played sound to Opus packet: median %.1f ms, min %.1f ms, max %.1f ms (%zu bursts; "
                "the player reported a median of %.1f ms queued ahead of each burst)\n",
                latencies[latencies.size() / 2], latencies.front(), latencies.back(), latencies.size(),
                ahead_ms[ahead_ms.size() / 2]);
}

}  // namespace

int main() {
    for (int devices : {1, 2, 4}) {
        for (bool aec : {false, true}) bench_cost(devices, aec);
    }
    bench_latency();
    return 0;
}
