// Device list, device capture and the running mixer against a private PulseAudio daemon.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <pulse/introspect.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "audio/device_capture.hpp"
#include "audio/devices.hpp"
#include "audio/dsp.hpp"
#include "audio/mixer.hpp"
#include "audio/pulse_devices.hpp"
#include "common/logging.hpp"
#include "pulse_fixture.hpp"

namespace pa = parlowind::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using audio_test::PulseDaemon;
using audio_test::StdoutTap;
using audio_test::TonePlayer;

namespace {

// One device thread run by the test, with the mixer's ends of its channels.
struct DeviceRun {
    // The flag is set by the test and handed to the capture thread, so it is shared and atomic.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<parlowind::AudioMixShared> shared = std::make_shared<parlowind::AudioMixShared>();
    parlowind::Receiver<pa::SampleChunk> samples;
    parlowind::Receiver<pa::DevicePeak> peaks;
    std::thread thread;
    std::atomic<bool> ended{false};

    // The receivers are stored before the thread starts, and the senders move into the thread. The
    // test keeps no sender of its own, so it does not hold the channels open after the capture has
    // ended.
    explicit DeviceRun(std::string id) {
        auto [stx, srx] = parlowind::make_channel<pa::SampleChunk>();
        auto [ptx, prx] = parlowind::make_channel<pa::DevicePeak>();
        samples = std::move(srx);
        peaks = std::move(prx);
        thread = std::thread([this, id = std::move(id), stx = std::move(stx), ptx = std::move(ptx)]() mutable {
            pa::run_device_capture(id, 0, std::move(stx), std::move(ptx), stop, shared);
            ended = true;
        });
    }
    ~DeviceRun() {
        stop->store(true);
        // stop_and_join may already have joined the thread, and joining twice would throw.
        if (thread.joinable()) thread.join();
    }
    // Time from setting the stop flag to the thread's end.
    Clock::duration stop_and_join() {
        auto t0 = Clock::now();
        stop->store(true);
        thread.join();
        return Clock::now() - t0;
    }
    // Largest absolute sample of the chunks that arrive within `window` (after `skip`).
    std::optional<float> chunk_peak(Clock::duration window, Clock::duration skip = 300ms) {
        // Chunks queued earlier, for example those scaled with a previous gain, are thrown away
        // during this time so that they cannot raise the peak.
        auto skip_until = Clock::now() + skip;
        while (Clock::now() < skip_until) (void)samples.recv_for(20ms);
        auto until = Clock::now() + window;
        // Stays empty when no chunk arrives, so a caller can tell a silent stream, which gives 0,
        // from one that delivers nothing.
        std::optional<float> peak;
        while (Clock::now() < until) {
            auto r = samples.recv_for(50ms);
            if (r.status != parlowind::RecvStatus::Ok) continue;
            peak = std::max(peak.value_or(0.0f), pa::peak_abs(r.value->samples));
        }
        return peak;
    }
};

// The strongest frequency from 100 Hz to 4 kHz in 5 Hz steps. Robust against the short
// gaps that a live capture leaves where a block found its queue not quite full.
double strongest_frequency(const std::vector<float>& x) {
    // The power starts at -1 so that the first step is always taken. Silent or empty input
    // therefore returns 100 Hz, not 0.
    double best = 0, best_power = -1;
    for (double hz = 100; hz <= 4000; hz += 5) {
        // This is the Goertzel algorithm, a two-value recursion that measures one frequency per
        // pass. At 1000 Hz, w is 2 pi / 48, about 0.131, and c is about 1.983.
        double w = 2 * std::numbers::pi * hz / 48000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (float v : x) {
            double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The squared magnitude follows from the last two states alone. It is not normalised, but
        // each step sees the same samples, so the values can be compared.
        double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > best_power) {
            best_power = power;
            best = hz;
        }
    }
    return best;
}

// Stops the mixer however the test ends.
struct MixerGuard {
    pa::MixerHandle handle;
    // Also runs when a failed ASSERT leaves the test early. After a normal run it repeats a stop
    // that the test has already requested.
    ~MixerGuard() { handle.request_stop(); }
};

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> capture_audio_log() {
    // The buffer keeps the last 64 messages, and older ones fall out.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = parlowind::log_target("parlowind_host::audio");
    // The sink list is not locked while it changes, so this has to happen before a capture thread
    // starts to log.
    logger->sinks().push_back(sink);
    return sink;
}

bool log_has(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& sink, const std::string& needle) {
    // Looks for the needle anywhere in the formatted line, so the time and level in front of the
    // message do not matter.
    for (const auto& line : sink->last_formatted()) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(AudioDevicesPulse, ListsSinksThenMicrophonesAndTheDefault) {
    // Must come first: building the daemon is what points the device functions at the private
    // server.
    PulseDaemon daemon;
    auto devices = pa::list_audio_devices();
    std::vector<pa::AudioDevice> expected = {
        {"loopback:pw_out", "Parlowind Out \xC2\xB7 системный", pa::AudioDeviceKind::System},
        {"loopback:pw_micsink", "", pa::AudioDeviceKind::System},
        {"mic:pw_mic", "Parlowind Mic", pa::AudioDeviceKind::Microphone},
    };
    // The exact count matters as much as the entries: the monitors of both sinks are sources too,
    // and they must not appear as microphones.
    ASSERT_EQ(devices.size(), expected.size());
    EXPECT_EQ(devices[0], expected[0]);
    EXPECT_EQ(devices[1].id, expected[1].id);  // the server names it itself
    EXPECT_TRUE(devices[1].label.ends_with(" \xC2\xB7 системный"));
    EXPECT_EQ(devices[2], expected[2]);

    // One default sink for all three roles: one id, one debug line per role.
    {
        StdoutTap tap;
        ::setenv("PARLOWIND_DEBUG", "1", 1);
        EXPECT_EQ(pa::default_audio_devices(), std::vector<std::string>{"loopback:pw_out"});
        ::unsetenv("PARLOWIND_DEBUG");
        std::fflush(stdout);
        // The tap's reader runs in its own thread, so the text is copied only after the last
        // role's name has arrived.
        EXPECT_TRUE(tap.wait_for("Communications", 2s));
        auto text = tap.text();
        auto console = text.find("AUDIO_DEFAULT=Console:Parlowind Out\n");
        auto multimedia = text.find("AUDIO_DEFAULT=Multimedia:Parlowind Out\n");
        auto comms = text.find("AUDIO_DEFAULT=Communications:Parlowind Out\n");
        ASSERT_NE(console, std::string::npos) << text;
        ASSERT_NE(multimedia, std::string::npos);
        ASSERT_NE(comms, std::string::npos);
        // The positions in the text prove the order: Console, then Multimedia, then
        // Communications.
        EXPECT_LT(console, multimedia);
        EXPECT_LT(multimedia, comms);
    }
    // These values look switched on but must print nothing; the block above shows that "1" does
    // print.
    for (const char* value : {"01", "true"}) {
        StdoutTap tap;
        ::setenv("PARLOWIND_DEBUG", value, 1);
        EXPECT_EQ(pa::default_audio_devices().size(), 1u);
        ::unsetenv("PARLOWIND_DEBUG");
        std::fflush(stdout);
        EXPECT_EQ(tap.count("AUDIO_DEFAULT="), 0u) << value;
    }

    // The default follows the server.
    ASSERT_TRUE(daemon.pactl({"set-default-sink", "pw_micsink"}));
    // The second query must see the new default, so an answer remembered from the first call would
    // fail here.
    EXPECT_EQ(pa::default_audio_devices(), std::vector<std::string>{"loopback:pw_micsink"});
}

// What the server reports of a device's ports decides whether it is there at all: a device
// whose every port is unplugged (no headset in the jack) is not offered, whether it plays or
// records; one without ports, or with one port that may be in use, is.
TEST(AudioDevicesPulse, DevicesWhoseEveryPortIsUnpluggedAreLeftOut) {
    struct Case {
        // An empty list stands for a device that has no ports, which must be listed.
        std::vector<int> ports;  // availability of each port
        bool listed;
    };
    const Case cases[] = {
        {{}, true},
        {{PA_PORT_AVAILABLE_NO}, false},
        {{PA_PORT_AVAILABLE_NO, PA_PORT_AVAILABLE_NO}, false},
        {{PA_PORT_AVAILABLE_NO, PA_PORT_AVAILABLE_YES}, true},
        {{PA_PORT_AVAILABLE_NO, PA_PORT_AVAILABLE_UNKNOWN}, true},
        {{PA_PORT_AVAILABLE_UNKNOWN}, true},
    };
    for (const auto& c : cases) {
        // These vectors own the port records, while the lists below hold pointers into them. They
        // get their full size here because growing them later would leave those pointers dangling.
        std::vector<pa_sink_port_info> sink_ports(c.ports.size());
        std::vector<pa_source_port_info> source_ports(c.ports.size());
        std::vector<pa_sink_port_info*> sink_list;
        std::vector<pa_source_port_info*> source_list;
        for (std::size_t i = 0; i < c.ports.size(); ++i) {
            sink_ports[i].available = c.ports[i];
            source_ports[i].available = c.ports[i];
            sink_list.push_back(&sink_ports[i]);
            source_list.push_back(&source_ports[i]);
        }
        // PulseAudio ends its port arrays with a null pointer in addition to giving the count, so
        // the imitation does the same.
        sink_list.push_back(nullptr);
        source_list.push_back(nullptr);

        pa_sink_info sink{};
        sink.name = "alsa_output.analog-stereo";
        sink.description = "Built-in Audio";
        sink.monitor_source_name = "alsa_output.analog-stereo.monitor";
        sink.n_ports = uint32_t(c.ports.size());
        // A device without ports has a null pointer here, not a list with just the terminator, so
        // the code under test must not follow it blindly.
        sink.ports = c.ports.empty() ? nullptr : sink_list.data();
        auto sink_entry = pa::pulse::sink_entry(sink);
        EXPECT_EQ(sink_entry.has_value(), c.listed) << "sink, " << c.ports.size() << " ports";
        // The fields are compared only for a listed device; for the unplugged cases the empty
        // result is the whole expectation.
        if (sink_entry) {
            EXPECT_EQ(sink_entry->name, "alsa_output.analog-stereo");
            EXPECT_EQ(sink_entry->description, "Built-in Audio");
            EXPECT_EQ(sink_entry->monitor_source, "alsa_output.analog-stereo.monitor");
        }

        pa_source_info source{};
        source.name = "alsa_input.analog-stereo";
        source.description = "Headset Microphone";
        // This marks a source that is not a monitor. The zero left by the initialiser would
        // instead name sink 0 and turn the microphone into that sink's monitor.
        source.monitor_of_sink = PA_INVALID_INDEX;
        source.n_ports = uint32_t(c.ports.size());
        source.ports = c.ports.empty() ? nullptr : source_list.data();
        auto source_entry = pa::pulse::source_entry(source);
        EXPECT_EQ(source_entry.has_value(), c.listed) << "source, " << c.ports.size() << " ports";
        if (source_entry) {
            EXPECT_EQ(source_entry->name, "alsa_input.analog-stereo");
            EXPECT_EQ(source_entry->description, "Headset Microphone");
            EXPECT_FALSE(source_entry->is_monitor);
        }
    }
}

TEST(AudioDevicesPulse, WithoutServerBothListsAreEmptyQuickly) {
    // The folder only provides a path at which no socket exists. PULSE_SERVER keeps pointing there
    // after the test, and a later PulseDaemon sets it anew.
    parlowind::testing::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "nothing-here").string()).c_str(), 1);
    auto t0 = Clock::now();
    // A failed connection must show as an empty list, not as an exception. The limit of 5 s covers
    // both calls together.
    EXPECT_TRUE(pa::list_audio_devices().empty());
    EXPECT_TRUE(pa::default_audio_devices().empty());
    EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(AudioCapturePulse, ToneThroughMonitorIsMixedEncodedAndDecoded) {
    PulseDaemon daemon;
    // The tone plays before the mixer starts, so the monitor has sound from the first read on.
    TonePlayer tone("pw_out", 1000.0, 0.25f);
    StdoutTap tap;
    auto [tx, rx] = parlowind::make_channel<pa::EncodedAudioPacket>();
    auto shared = std::make_shared<parlowind::AudioMixShared>();
    MixerGuard guard{pa::start_audio_mixer({"loopback:pw_out"}, shared, parlowind::make_flag(false),
                                           parlowind::make_flag(false), tx)};
    auto& mixer = guard.handle;
    // Gives up the test's own sender, so that the channel is no longer held open from this side.
    tx = parlowind::Sender<pa::EncodedAudioPacket>();
    ASSERT_TRUE(tap.wait_for("AUDIO_START=loopback:pw_out", 10s)) << tap.text();
    EXPECT_NE(tap.text().find("AUDIO_FORMAT=loopback:pw_out 48000Hz 2ch 32bit float"), std::string::npos);

    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    // 960 frames of two channels make 1920 values, one decoded 20 ms packet.
    std::vector<int16_t> pcm(1920);
    std::vector<float> left;
    int packets = 0, reports = 0;
    float report_peak = 0;
    // Let the automatic gain settle first.
    auto settle_until = Clock::now() + 1500ms;
    while (Clock::now() < settle_until) (void)rx.recv_for(50ms);
    // Time is counted only after the settling phase, whose packets were thrown away, so the rate
    // below is not distorted by them.
    auto t0 = Clock::now();
    while (Clock::now() - t0 < 2s) {
        auto r = rx.recv_for(100ms);
        if (r.status != parlowind::RecvStatus::Ok) continue;
        ++packets;
        auto& p = *r.value;
        int n = opus_decode(dec, p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), 960, 0);
        ASSERT_EQ(n, 960);
        // Every second value is the left channel; dividing by 32768 brings it back to the range
        // -1..1.
        for (int i = 0; i < n; ++i) left.push_back(pcm[static_cast<std::size_t>(2 * i)] / 32768.0f);
        // A level above zero marks the packets that carry a report; the packets between them have
        // level 0.
        if (p.level > 0) {
            ++reports;
            ASSERT_EQ(p.device_levels.size(), 1u);
            EXPECT_EQ(p.device_levels[0].first, "loopback:pw_out");
            report_peak = p.device_levels[0].second;
        }
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    opus_decoder_destroy(dec);
    mixer.request_stop();
    EXPECT_TRUE(tap.wait_for("AUDIO_STOP=loopback:pw_out", 5s));

    double rate = packets / elapsed;
    EXPECT_GT(rate, 30.0);  // 50 a second; a busy machine may drop ticks, never add them
    EXPECT_LT(rate, 55.0);
    // One packet in five should carry a report. With 100 packets that is about 20, and the limits
    // allow 12 to 26.
    EXPECT_GE(reports, packets / 8);
    EXPECT_LE(reports, packets / 4 + 1);
    // The report shows the device's own peak of 0.25, not the 0.45 that the mixed output reaches.
    EXPECT_NEAR(report_peak, 0.25f, 0.03f);

    // More than one second of sound is required before the frequency search and the peak are
    // judged.
    ASSERT_GT(left.size(), 48000u);
    EXPECT_NEAR(strongest_frequency(left), 1000.0, 10.0);
    // 0.25 at the settled gain of 2 with the 0.9 headroom.
    EXPECT_NEAR(pa::peak_abs(left), 0.45f, 0.06f);
}

TEST(AudioCapturePulse, GainsScaleTheDeviceAndMicrophonesCapture) {
    PulseDaemon daemon;
    // Playing into pw_micsink makes the sound come out of pw_mic, because that source is remapped
    // from the sink's monitor.
    TonePlayer tone("pw_micsink", 440.0, 0.4f);
    StdoutTap tap;
    DeviceRun run("mic:pw_mic");
    ASSERT_TRUE(tap.wait_for("AUDIO_START=mic:pw_mic", 10s)) << tap.text();
    // A remapped source hands its first second over in one burst; wait until it flows.
    ASSERT_EQ(run.samples.recv_for(10s).status, parlowind::RecvStatus::Ok);
    struct Case {
        // Empty means that the map has no entry for the device, which must act like a gain of 1.
        std::optional<float> gain;
        float expected;
    };
    // The tone's peak is 0.4. A gain of 3 must give 0.8, not 1.2, so it is capped at 2, and -1
    // must give silence and not an inverted signal.
    for (auto c : {Case{std::nullopt, 0.4f}, Case{0.5f, 0.2f}, Case{3.0f, 0.8f}, Case{-1.0f, 0.0f}, Case{1.0f, 0.4f}}) {
        std::map<std::string, float> gains;
        if (c.gain) gains["mic:pw_mic"] = *c.gain;
        run.shared->replace(gains);
        // The default skip of 300 ms lets chunks made with the previous gain drain before the 500
        // ms of measuring begin.
        auto peak = run.chunk_peak(500ms);
        ASSERT_TRUE(peak.has_value());
        EXPECT_NEAR(*peak, c.expected, 0.03f) << (c.gain ? *c.gain : 1.0f);
    }
    // Peaks are reported before the gain.
    run.shared->replace({{"mic:pw_mic", 0.5f}});
    // Each new report overwrites the last one, so the value checked is the latest within a second.
    // A peak taken after the gain would read 0.2 here.
    float reported = 0;
    auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
        auto r = run.peaks.recv_for(50ms);
        if (r.status == parlowind::RecvStatus::Ok) reported = r.value->peak;
    }
    EXPECT_NEAR(reported, 0.4f, 0.03f);
    EXPECT_TRUE(tap.wait_for("AUDIO_SAMPLES=", 3s));
}

TEST(AudioCapturePulse, SilentMonitorPrintsIdleLines) {
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.pactl({"suspend-sink", "pw_out", "1"}));  // nothing runs: no sound at all
    StdoutTap tap;
    DeviceRun run("loopback:pw_out");
    ASSERT_TRUE(tap.wait_for("AUDIO_START=loopback:pw_out", 10s)) << tap.text();
    ASSERT_TRUE(tap.wait_for("AUDIO_SAMPLES=0 peak=0.000 device=loopback:pw_out (idle)", 5s)) << tap.text();
    auto first = tap.text().find("(idle)");
    // The search starts one character past the first match. From the beginning, the same line
    // would be found again and prove nothing about a second one.
    EXPECT_TRUE(tap.wait_for("(idle)", 5s, first + 1));
    // Nothing may have been queued. The status is Timeout and not Closed because the capture
    // thread is still running and holds the senders.
    EXPECT_EQ(run.samples.try_recv().status, parlowind::RecvStatus::Timeout);
    EXPECT_EQ(run.peaks.try_recv().status, parlowind::RecvStatus::Timeout);
    // Stopping an idle stream is as quick as a busy one.
    EXPECT_LT(run.stop_and_join(), 1s);
    EXPECT_TRUE(tap.wait_for("AUDIO_STOP=loopback:pw_out", 2s));
    // A second stop line would need a moment to pass through the tap, so the exact count is taken
    // after a short wait.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tap.count("AUDIO_STOP=loopback:pw_out"), 1u);
}

TEST(AudioCapturePulse, RemovedSinkIsRetriedAndRecovers) {
    PulseDaemon daemon;
    auto log = capture_audio_log();
    // On success pactl prints the index of the new module, which is needed to unload it. A failed
    // load gives -1, which the assertions below reject.
    auto load = [&] {
        auto out = daemon.pactl({"load-module", "module-null-sink", "sink_name=pw_gone", "rate=48000"});
        return out ? std::stoi(*out) : -1;
    };
    int module = load();
    ASSERT_GE(module, 0);
    StdoutTap tap;
    DeviceRun run("loopback:pw_gone");
    ASSERT_TRUE(tap.wait_for("AUDIO_START=loopback:pw_gone", 10s)) << tap.text();
    ASSERT_TRUE(daemon.pactl({"unload-module", std::to_string(module)}));
    // The line break belongs to the needle: without it, "attempts=1" would also match
    // "attempts=10".
    ASSERT_TRUE(tap.wait_for("AUDIO_RETRY=loopback:pw_gone attempts=1\n", 5s)) << tap.text();
    // The first failure comes from reading, because the stream was open when the sink vanished.
    // The second attempt fails earlier, as it no longer finds the device.
    EXPECT_TRUE(log_has(log, "audio capture for loopback:pw_gone failed (1): read: "));
    ASSERT_TRUE(tap.wait_for("AUDIO_RETRY=loopback:pw_gone attempts=2\n", 10s)) << tap.text();
    EXPECT_TRUE(log_has(log, "audio capture for loopback:pw_gone failed (2): device not found: loopback:pw_gone"));

    ASSERT_GE(load(), 0);
    // The tap keeps the whole output, including the first AUDIO_START, so the search for the new
    // one begins at the current end of the text.
    auto after = tap.text().size();
    ASSERT_TRUE(tap.wait_for("AUDIO_START=loopback:pw_gone", 10s, after)) << tap.text();
    // Empties the queue, so that older chunks do not mix with the tone that starts below.
    while (run.samples.try_recv().status == parlowind::RecvStatus::Ok) {
    }
    TonePlayer tone("pw_gone", 500.0, 0.3f);
    auto peak = run.chunk_peak(1s);
    ASSERT_TRUE(peak.has_value());
    EXPECT_NEAR(*peak, 0.3f, 0.03f);
}

// Professional interfaces give their channels numbers, not places: such a device is
// recorded channel by channel (its first two as left and right) instead of as silence.
TEST(AudioCapturePulse, DevicesWithNumberedChannelsAreRecordedInChannelOrder) {
    PulseDaemon daemon;
    // The channel map names aux0 and aux1, so neither channel has a place such as front left.
    ASSERT_TRUE(daemon.pactl({"load-module", "module-null-sink", "sink_name=pw_pro", "rate=48000", "channels=2",
                              "channel_map=aux0,aux1"}));
    ASSERT_TRUE(daemon.pactl({"load-module", "module-remap-source", "source_name=pw_pro_in",
                              "master=pw_pro.monitor", "channels=2", "channel_map=aux0,aux1",
                              "master_channel_map=aux0,aux1"}));
    // One numbered channel: heard on both sides, as a single placed channel is.
    ASSERT_TRUE(daemon.pactl({"load-module", "module-remap-source", "source_name=pw_pro_one",
                              "master=pw_pro.monitor", "channels=1", "channel_map=aux0",
                              "master_channel_map=aux0"}));
    // With `numbered` set, the player uses the same aux0 and aux1 as the sink, so the tone goes in
    // channel by channel.
    TonePlayer tone("pw_pro", 600.0, 0.3f, true);
    StdoutTap tap;
    for (const std::string id : {"loopback:pw_pro", "mic:pw_pro_in", "mic:pw_pro_one"}) {
        // Each device gets its own run, which ends with the loop body, so one capture is finished
        // before the next begins.
        DeviceRun run(id);
        ASSERT_TRUE(tap.wait_for("AUDIO_START=" + id, 10s)) << tap.text();
        ASSERT_EQ(run.samples.recv_for(10s).status, parlowind::RecvStatus::Ok) << id;
        float left = 0, right = 0;
        const auto until = Clock::now() + 3s;
        // Stops as soon as both sides come within 0.01 of the tone's peak; 3 s is the limit for a
        // device where one side stays silent.
        while (Clock::now() < until && (left < 0.29f || right < 0.29f)) {
            auto r = run.samples.recv_for(50ms);
            if (r.status != parlowind::RecvStatus::Ok) continue;
            // Left and right alternate in the chunk. The condition i + 1 < size keeps the
            // right-hand read inside a chunk of odd length.
            for (std::size_t i = 0; i + 1 < r.value->samples.size(); i += 2) {
                left = std::max(left, std::fabs(r.value->samples[i]));
                right = std::max(right, std::fabs(r.value->samples[i + 1]));
            }
        }
        // The sides are checked separately, because a peak over both would hide a channel recorded
        // as silence.
        EXPECT_NEAR(left, 0.3f, 0.03f) << id;
        EXPECT_NEAR(right, 0.3f, 0.03f) << id;
    }
}

TEST(AudioCapturePulse, StopWhileStreamingAndWhileRetrying) {
    PulseDaemon daemon;
    // Attached before the first capture thread starts, and shared by all the cases below.
    auto log = capture_audio_log();
    StdoutTap tap;
    {
        TonePlayer tone("pw_out", 300.0, 0.2f);
        // Declared after the tone, so on leaving the block the capture ends before the player
        // does.
        DeviceRun run("loopback:pw_out");
        ASSERT_TRUE(tap.wait_for("AUDIO_START=loopback:pw_out", 10s)) << tap.text();
        // A received chunk proves that the stream is running, so the stop below interrupts real
        // capturing and not the connection phase.
        ASSERT_EQ(run.samples.recv_for(5s).status, parlowind::RecvStatus::Ok);
        EXPECT_LT(run.stop_and_join(), 1s);  // within one 200 ms wait, with room for a busy machine
        EXPECT_TRUE(tap.wait_for("AUDIO_STOP=loopback:pw_out", 2s));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(tap.count("AUDIO_STOP=loopback:pw_out"), 1u);
    }
    struct Case {
        std::string id;
        std::string error;
    };
    // The first id has an unknown prefix and is rejected for its form. The others are well formed
    // but not found: one has an empty name, and the other names a monitor that exists on the
    // server but is not accepted as a microphone.
    for (const auto& c : {Case{"speaker:x", "bad device id speaker:x"}, Case{"mic:", "device not found: mic:"},
                          Case{"mic:pw_out.monitor", "device not found: mic:pw_out.monitor"}}) {
        DeviceRun run(c.id);
        // The first failure has been printed and the second attempt has not begun, so the stop
        // below falls into the pause between them.
        ASSERT_TRUE(tap.wait_for("AUDIO_RETRY=" + c.id + " attempts=1\n", 10s)) << tap.text();
        EXPECT_TRUE(log_has(log, "audio capture for " + c.id + " failed (1): " + c.error)) << c.id;
        EXPECT_LT(run.stop_and_join(), 1s);  // within one 100 ms step
        // A stop line belongs to a stream that was opened; these devices never printed
        // AUDIO_START.
        EXPECT_EQ(tap.count("AUDIO_STOP=" + c.id + "\n"), 0u);
        // Stopping during the pause must end the thread without one more attempt.
        EXPECT_EQ(tap.count("AUDIO_RETRY=" + c.id + " attempts=2"), 0u);
    }
}

TEST(AudioCapturePulse, MixerEndsItsDeviceThreadsOnStop) {
    PulseDaemon daemon;
    StdoutTap tap;
    auto [tx, rx] = parlowind::make_channel<pa::EncodedAudioPacket>();
    // Two devices exist and the third never opens, so the stop has to end two streaming threads
    // and one that is retrying.
    MixerGuard guard{pa::start_audio_mixer({"loopback:pw_out", "mic:pw_mic", "mic:missing"},
                                           std::make_shared<parlowind::AudioMixShared>(), parlowind::make_flag(true),
                                           parlowind::make_flag(true), tx)};
    auto& mixer = guard.handle;
    ASSERT_TRUE(tap.wait_for("AUDIO_START=loopback:pw_out", 10s));
    ASSERT_TRUE(tap.wait_for("AUDIO_START=mic:pw_mic", 10s));
    ASSERT_TRUE(tap.wait_for("AUDIO_RETRY=mic:missing attempts=1", 10s));
    // Without this the test's own sender would keep the channel open, and the Closed status
    // awaited below would never come.
    tx = parlowind::Sender<pa::EncodedAudioPacket>();
    // A packet shows that the missing microphone does not hold up the other two devices.
    ASSERT_EQ(rx.recv_for(5s).status, parlowind::RecvStatus::Ok);
    auto t0 = Clock::now();
    mixer.request_stop();
    // The mixer's sender goes when its thread ends, after it has joined the device threads.
    auto until = Clock::now() + 5s;
    parlowind::RecvStatus status = parlowind::RecvStatus::Ok;
    while (status != parlowind::RecvStatus::Closed && Clock::now() < until) status = rx.recv_for(50ms).status;
    EXPECT_EQ(status, parlowind::RecvStatus::Closed);
    // The time covers the whole shutdown: all three device threads and the mixer's own.
    EXPECT_LT(Clock::now() - t0, 2s);
    std::fflush(stdout);
    std::this_thread::sleep_for(100ms);  // let the tap read what the threads wrote
    // Each opened device must print exactly one stop line, and the one that never started must
    // print none.
    EXPECT_EQ(tap.count("AUDIO_STOP=loopback:pw_out"), 1u);
    EXPECT_EQ(tap.count("AUDIO_STOP=mic:pw_mic"), 1u);
    EXPECT_EQ(tap.count("AUDIO_STOP=mic:missing"), 0u);
}
