/*
 * Checks how an ffmpeg encoder is found, probed, started, fed and stopped, using the real ffmpeg
 * or small shell scripts in its place. EncSetup gives a test its own variables and its own
 * ProbeCache, so one test's verdicts don't leak into the next. The path followed is
 * open_ffmpeg_encoder, then submit_frame, then reading the units or resetting the encoder, and the
 * cache is looked at between these steps because the verdict on an encoder changes when it is
 * stopped. Later tests cover the pieces below that: writing to a pipe, spawning a child and
 * logging its error output.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "ffmpeg/ffmpeg_encoder.hpp"
#include "ffmpeg/process_posix.hpp"
#include "parlowind/testing/test_env.hpp"
#include "video_check.hpp"

namespace parlowind::ffmpeg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vc = video_check;

// The map moves into the returned lambda, so the lookup owns its variables and can outlive the
// caller's map. An absent name gives nullopt, which is not the same as a variable set to an empty
// string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Options that see only the given variables, the real PATH and a cache of their own.
struct EncSetup {
    // The empty list is written with its full type so that the delegation picks the constructor
    // below.
    EncSetup() : EncSetup(std::initializer_list<std::pair<const std::string, std::string>>{}) {}
    explicit EncSetup(std::initializer_list<std::pair<const std::string, std::string>> init) {
        std::map<std::string, std::string> vars(init);
        // The real PATH is needed by tests that run the installed ffmpeg; a test that passes its
        // own PATH keeps it. The null check matters because building a std::string from a null
        // pointer is undefined.
        if (!vars.count("PATH")) vars["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
        options.env = env_of(std::move(vars));
        // This points into the object itself, so the setup must outlive the encoders opened with
        // it: stopping one still changes the cache. Declaring the setup before the encoder is
        // enough, as locals are destroyed in reverse order. A copied EncSetup would go on using
        // the first one's cache.
        options.cache = &cache;
        // A folder that doesn't exist keeps a bundled ffmpeg out of the search unless a test sets
        // its own.
        options.program_dir = "/nonexistent";
    }
    ProbeCache cache;
    FfmpegOptions options;
};

// The stream is a temporary that closes at the end of its statement, so the script is complete
// before anyone runs it; Linux refuses to execute a file that is still open for writing. The owner
// needs the execute bit as well, which owner_all includes.
fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return p;
}

// A file that doesn't exist counts as 0 lines, since the first getline fails at once. A last line
// without a newline still counts.
int line_count(const fs::path& p) {
    std::ifstream f(p);
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
}

// Compares the whole argument list in order, so a moved option fails too. The derived values here
// are the buffer at twice the bitrate (5000 gives 10000k) and a key frame distance of two seconds
// (30 frames per second gives 60).
TEST(FfmpegCommandLine, H264RowAsSpecifiedForFullHd) {
    auto args = encoder_command_line(h264_encoders()[0], 1920, 1080, 30, 5000, false);
    std::vector<std::string> want = {
        "-hide_banner", "-loglevel", "error", "-nostats", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080",
        "-r", "30", "-i", "pipe:0", "-an", "-pix_fmt", "yuv420p", "-c:v", "h264_nvenc", "-preset", "p1", "-tune",
        "ll", "-rc", "cbr", "-delay", "0", "-zerolatency", "1", "-b:v", "5000k", "-maxrate", "5000k", "-bufsize",
        "10000k", "-g", "60", "-bf", "0", "-profile:v", "baseline", "-bsf:v", "h264_metadata=aud=insert",
        "-flush_packets", "1", "-f", "h264", "pipe:1"};
    EXPECT_EQ(args, want);
}

TEST(FfmpegCommandLine, Av1RowHasNoH264OptionsAndWritesIvf) {
    // The low inputs show the floor on the bitrate: 300 is asked for and 500k comes out, with the
    // buffer following at 1000k. One frame per second gives a key frame distance of 2.
    auto args = encoder_command_line(av1_encoders()[2], 640, 360, 1, 300, true);
    std::vector<std::string> want = {
        "-hide_banner", "-loglevel", "error", "-nostats", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "640x360",
        "-r", "1", "-i", "pipe:0", "-an", "-pix_fmt", "yuv420p", "-c:v", "av1_qsv", "-preset", "veryfast",
        "-b:v", "500k", "-maxrate", "500k", "-bufsize", "1000k", "-g", "2", "-bf", "0",
        "-flush_packets", "1", "-f", "ivf", "pipe:1"};
    EXPECT_EQ(args, want);
}

TEST(FindInPath, SkipsEmptyAndRelativeEntries) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "rel");
    fs::create_directories(dir.path() / "abs" / "ffmpeg");  // a folder does not count
    write_script(dir.path() / "rel", "ffmpeg", "exit 0");
    write_script(dir.path(), "ffmpeg", "exit 0");
    // The current folder belongs to the whole process, so it is put back before the first ASSERT.
    // A failing ASSERT returns early and would leave later tests running in a folder that TempDir
    // has removed.
    auto old = fs::current_path();
    fs::current_path(dir.path());
    // "", "." and "rel" would all find a planted ffmpeg in the current folder.
    auto found = find_in_path("ffmpeg", env_of({{"PATH", ":.:rel:" + (dir.path() / "abs").string() + "::"}}));
    // Both entries hold an ffmpeg script. The relative one comes first and is passed over, so the
    // hit must be the absolute one.
    auto found_abs = find_in_path("ffmpeg", env_of({{"PATH", "rel:" + dir.path().string()}}));
    fs::current_path(old);
    EXPECT_FALSE(found.has_value());
    ASSERT_TRUE(found_abs.has_value());
    EXPECT_EQ(*found_abs, dir.path() / "ffmpeg");
    EXPECT_FALSE(find_in_path("ffmpeg", env_of({})).has_value());
}

TEST(FindFfmpeg, OrderOfTheSearch) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "app" / "vendor");
    fs::create_directories(dir.path() / "bin");
    auto bundled = write_script(dir.path() / "app" / "vendor", "ffmpeg", "exit 0");
    auto on_path = write_script(dir.path() / "bin", "ffmpeg", "exit 0");
    auto chosen = write_script(dir.path(), "my-ffmpeg", "exit 0");

    EncSetup s({{"PATH", (dir.path() / "bin").string()}});
    s.options.program_dir = dir.path() / "app";
    // PATH holds a working candidate as well, so this result shows that the copy in the vendor
    // folder beside the program comes before PATH.
    EXPECT_EQ(find_ffmpeg(s.options), bundled);
    s.options.env = env_of({{"PATH", (dir.path() / "bin").string()}, {"PARLOWIND_FFMPEG", chosen.string()}});
    // The bundled copy is still in place here, so the variable is shown to win over it.
    EXPECT_EQ(find_ffmpeg(s.options), chosen);
    // A missing PARLOWIND_FFMPEG goes on beside the program, then in PATH.
    s.options.env = env_of({{"PATH", (dir.path() / "bin").string()}, {"PARLOWIND_FFMPEG", "/no/such/ffmpeg"}});
    // Moving the program folder takes the bundled copy out of the running, which leaves PATH as
    // the last place to look.
    s.options.program_dir = dir.path() / "elsewhere";
    EXPECT_EQ(find_ffmpeg(s.options), on_path);
    // The disabling variable wins even though PATH and PARLOWIND_FFMPEG both name existing
    // scripts. Opening an encoder then fails with a plain error text.
    s.options.env = env_of({{"PATH", (dir.path() / "bin").string()}, {"PARLOWIND_DISABLE_FFMPEG", "1"},
                            {"PARLOWIND_FFMPEG", chosen.string()}});
    EXPECT_FALSE(find_ffmpeg(s.options).has_value());
    auto r = open_ffmpeg_encoder(64, 64, 30, 1000, false, s.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ffmpeg not found");
}

TEST(ProbeEncoder, RealFfmpegAndTheCache) {
    testing::TempDir dir;
    auto log = dir.path() / "calls.log";
    // The script appends its arguments as one line per run, so the number of lines in the log is
    // the number of processes started.
    auto counting = write_script(dir.path(), "ffmpeg", "echo \"$*\" >> '" + log.string() + "'\nexit 0");
    EncSetup s;
    EXPECT_TRUE(probe_encoder(counting, "libx264", s.options));
    EXPECT_TRUE(probe_encoder(counting, "libx264", s.options));
    EXPECT_EQ(line_count(log), 1) << "a cached answer starts no process";
    std::ifstream f(log);
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "-hide_banner -loglevel error -f lavfi -i color=size=256x256:rate=1 -frames:v 1 -c:v libx264 -f null -");

    // A fresh setup is needed because the cache is keyed by encoder name alone: the first one
    // already holds an answer for libx264 and would give it without running the real ffmpeg.
    EncSetup real;
    EXPECT_TRUE(probe_encoder(vc::ffmpeg_program(), "libx264", real.options));
    EXPECT_FALSE(probe_encoder(vc::ffmpeg_program(), "no_such_encoder", real.options));
    // A probe that ran and failed is remembered as false at once, unlike a probe that timed out
    // (see the next test).
    EXPECT_EQ(real.cache.lookup("no_such_encoder"), std::optional<bool>(false));
}

TEST(ProbeEncoder, AHangingProbeIsKilledAtItsTimeLimit) {
    testing::TempDir dir;
    // With exec the sleep takes the shell's place, so killing the child ends the sleep itself.
    // Without it the shell would die and the sleep could live on.
    auto hang = write_script(dir.path(), "ffmpeg", "exec sleep 30");
    EncSetup s;
    s.options.probe_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_encoder(hang, "libx264", s.options));
    // The bound lies well above the 300 ms limit, so a slow machine passes, and below the script's
    // 30 s, so a probe that waits for the script to finish fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(s.cache.lookup("libx264").has_value()) << "one time-out may be a slow machine";
    EXPECT_FALSE(probe_encoder(hang, "libx264", s.options));
    EXPECT_EQ(s.cache.lookup("libx264"), std::optional<bool>(false)) << "two in a row: unusable";
}

TEST(OpenFfmpegEncoder, EncoderVariableIsTrimmedAndCheckedAgainstTheTable) {
    EncSetup s({{"PARLOWIND_ENCODER", "  libx264 \t"}});
    auto enc = open_ffmpeg_encoder(64, 64, 30, 1000, false, s.options);
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_STREQ((*enc)->label, "H264 (x264)");
    EXPECT_FALSE(s.cache.lookup("h264_nvenc").has_value()) << "the named encoder was taken without auto-detection";

    // A named encoder that fails its probe: warning, then the table in order.
    EncSetup bad({{"PARLOWIND_ENCODER", "h264_qsv"}});
    // A stored refusal makes the named encoder fail in the same way on machines with and without
    // that hardware, and no process is started for it.
    bad.cache.store("h264_qsv", false);
    ::testing::internal::CaptureStderr();
    auto fallback = open_ffmpeg_encoder(64, 64, 30, 1000, false, bad.options);
    std::string warned = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fallback.ok()) << fallback.error();
    EXPECT_NE(warned.find("PARLOWIND_ENCODER=h264_qsv is not available, auto-detecting"), std::string::npos) << warned;
    // Only the presence of a verdict is checked, as its value depends on the graphics hardware of
    // the machine.
    EXPECT_TRUE(bad.cache.lookup("h264_nvenc").has_value()) << "auto-detection starts at the top of the table";

    // Not an AV1 row: automatic choice among the AV1 rows, which all need hardware here.
    ::testing::internal::CaptureStderr();
    // The first setup is used again on purpose: its variable still names libx264, which is a valid
    // H.264 row but not a row of the AV1 table.
    auto av1 = open_ffmpeg_encoder(64, 64, 30, 1000, true, s.options);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("PARLOWIND_ENCODER=libx264 is not a supported encoder"), std::string::npos) << logged;
    for (const auto& row : av1_encoders()) EXPECT_TRUE(s.cache.lookup(row.name).has_value()) << row.name;
    if (!av1.ok()) {
        EXPECT_EQ(av1.error(), "no usable encoder found");
    }
}

struct Submitted {
    std::vector<Instant> instants;
};

TEST(OpenFfmpegEncoder, X264UnitsAreWholePicturesWithoutAudOrSeiAndDecodeCleanly) {
    constexpr uint32_t W = 320, H = 240;
    constexpr int kFrames = 30;
    EncSetup s({{"PARLOWIND_ENCODER", "libx264"}});
    auto opened = open_ffmpeg_encoder(W, H, 30, 2000, false, s.options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& enc = **opened;
    std::vector<Instant> sent;
    for (int i = 0; i < kFrames; ++i) {
        auto px = vc::make_pattern(W, H, i);
        // Gives the frames distinct instants about a second in the past, from 1000 ms back for
        // frame 0 to 971 ms for frame 29. A unit paired with its neighbour's instant then fails
        // the comparison below.
        sent.push_back(Clock::now() - std::chrono::milliseconds(1000 - i));
        ASSERT_TRUE(submit_frame(enc, px, sent.back()).ok());
    }
    enc.stdin_fd.reset();  // end of input: ffmpeg flushes and exits, the reader sees the end
    std::vector<EncodedUnit> units;
    while (auto u = enc.units.recv()) units.push_back(std::move(*u));
    // Must be an ASSERT, because the loop below indexes units by frame number and would run past
    // the end if one were lost.
    ASSERT_EQ(units.size(), std::size_t{kFrames});

    std::vector<uint8_t> stream;
    for (int i = 0; i < kFrames; ++i) {
        const auto& u = units[i];
        // The numbers looked for below are H.264 NAL unit types: 9 is an access unit delimiter, 6
        // is SEI, 7 is a sequence parameter set and 5 is a slice of a key frame (IDR).
        auto types = vc::nal_types(u.data);
        EXPECT_EQ(std::count(types.begin(), types.end(), 9), 0) << "AUD in unit " << i;
        EXPECT_EQ(std::count(types.begin(), types.end(), 6), 0) << "SEI in unit " << i;
        EXPECT_EQ(vc::pictures_in(u.data), 1) << "unit " << i;
        EXPECT_EQ(u.captured_at, sent[i]) << "pairing of unit " << i;
        ASSERT_GE(u.data.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(u.data.begin(), u.data.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        // A decoder can start only at a key frame whose parameter sets it has, so both have to be
        // in the first unit.
        if (i == 0) {
            EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
        }
        // Units that begin with start codes can be joined end to end into a valid H.264 file,
        // which is what the decoder is given below.
        stream.insert(stream.end(), u.data.begin(), u.data.end());
    }
    testing::TempDir dir;
    auto file = dir.path() / "x264.h264";
    vc::write_file(file, stream);
    EXPECT_EQ(vc::decode_errors(file), "");
    auto rgb = vc::decode_first_rgb(file, W, H);
    ASSERT_FALSE(rgb.empty());
    // Decoding without errors would not show swapped colours or a shifted picture, so the content
    // is compared too. Some difference is allowed because the coding is lossy.
    EXPECT_LE(vc::max_quadrant_error(rgb, W, H), 14);
}

// A stand-in ffmpeg: passes the probe of libx264 only, and otherwise runs `body`.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
    // The order of the patterns matters: the shell takes the first that fits, so the libx264 probe
    // must come before the general one. A probe is known by "lavfi"; an encoding run reads raw
    // video from a pipe, matches neither and reaches the body. Auto-detection thus passes over the
    // hardware rows and settles on libx264.
    return write_script(dir, "ffmpeg",
                        "case \"$*\" in\n  *lavfi*libx264*) exit 0 ;;\n  *lavfi*) exit 1 ;;\nesac\n" + body);
}

TEST(OpenFfmpegEncoder, TwoEarlyDeathsInARowMarkTheEncoderUnusable) {
    testing::TempDir dir;
    auto fake = fake_ffmpeg(dir.path(), "exit 1");
    EncSetup s({{"PARLOWIND_FFMPEG", fake.string()}});
    // 640 x 480 x 4 bytes is 1,228,800, more than the 1,048,576 of a 1 MiB pipe. The write can't
    // be swallowed whole by the buffer, so it has to notice that the reader has gone.
    auto frame = vc::make_pattern(640, 480);  // larger than the pipe's buffer
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto enc = open_ffmpeg_encoder(640, 480, 30, 1000, false, s.options);
        ASSERT_TRUE(enc.ok()) << enc.error();
        EXPECT_STREQ((*enc)->label, "H264 (x264)");
        auto r = submit_frame(**enc, frame, Clock::now());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "ffmpeg stdin: Broken pipe");
        // The failed write alone doesn't change the verdict. The early death is counted when the
        // encoder is stopped by the reset below: after attempt 0 the answer is still true, after
        // attempt 1 it is false.
        EXPECT_EQ(s.cache.lookup("libx264"), std::optional<bool>(true)) << attempt;
        enc->reset();  // stop_ffmpeg
        EXPECT_EQ(s.cache.lookup("libx264"), std::optional<bool>(attempt == 0)) << attempt;
    }
    // libx264 is now marked unusable and the script refuses the other probes, so no row is left to
    // choose.
    auto again = open_ffmpeg_encoder(256, 256, 30, 1000, false, s.options);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "no usable encoder found");
}

// Encoder threads are detached: one may still end its ffmpeg process (and note it in the cache)
// while the program exits. An exit handler registered before the cache's first use runs after
// the program's own teardown of function statics.
TEST(ProbeCache, StaysUsableWhileTheProgramEnds) {
    // The handler runs after main has returned, so trouble in it shows up as a crash of the whole
    // test program and not as a failed expectation.
    std::atexit([] {
        ProbeCache::global().note_process_end("libx264", true);
        (void)ProbeCache::global().lookup("libx264");
    });
    ProbeCache::global().store("libx264", true);
    EXPECT_EQ(ProbeCache::global().lookup("libx264"), std::optional<bool>(true));
}

// The same for the encoder tables, which an encoder thread reads when it (re)builds its ffmpeg
// process, as it may while the program exits.
TEST(EncoderTables, StayUsableWhileTheProgramEnds) {
    // Adding up the lengths forces a read of the names and options in both tables. A sum of 0
    // would mean they were emptied already, and abort turns that into a failing exit.
    std::atexit([] {
        std::size_t letters = 0;
        for (const auto* table : {&h264_encoders(), &av1_encoders()})
            for (const auto& row : *table) letters += std::string(row.name).size() + row.options.size();
        if (letters == 0) std::abort();
    });
    EXPECT_STREQ(h264_encoders().back().name, "libx264");
    EXPECT_STREQ(av1_encoders().front().name, "av1_nvenc");
}

TEST(OpenFfmpegEncoder, AHungProcessTimesOutOrIsCancelled) {
    testing::TempDir dir;
    // The sleep never reads its input, so the pipe fills up and the rest of the frame has nowhere
    // to go.
    auto fake = fake_ffmpeg(dir.path(), "exec sleep 30");
    EncSetup s({{"PARLOWIND_FFMPEG", fake.string()}});
    auto frame = vc::make_pattern(640, 480);  // larger than the pipe's buffer
    auto enc = open_ffmpeg_encoder(640, 480, 30, 1000, false, s.options);
    ASSERT_TRUE(enc.ok()) << enc.error();
    // The pipe holds 1 MiB, not the default 64 KiB: a 1080p frame goes in 8 writes, not 128.
    EXPECT_EQ(::fcntl((*enc)->stdin_fd.get(), F_GETPIPE_SZ), kEncoderPipeBytes);
    // The empty function means there is no cancel check, so the time limit alone has to end this
    // write.
    auto r = submit_frame(**enc, frame, Clock::now(), WriteLimits{300ms, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ffmpeg stdin: timed out");

    auto enc2 = open_ffmpeg_encoder(640, 480, 30, 1000, false, s.options);
    ASSERT_TRUE(enc2.ok()) << enc2.error();
    auto start = std::chrono::steady_clock::now();
    // The limit of 60 s is far beyond the 200 ms after which the check says stop. The 20 s bound
    // below therefore shows that the check is asked while the write is blocked, not just before it
    // starts.
    auto r2 = submit_frame(**enc2, frame, Clock::now(),
                           WriteLimits{60s, [&] { return std::chrono::steady_clock::now() - start > 200ms; }});
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), "ffmpeg stdin: cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    enc->reset();
    enc2->reset();
    // One hang counted (the cancelled write does not count): still usable.
    EXPECT_EQ(s.cache.lookup("libx264"), std::optional<bool>(true));
}

}  // namespace
}  // namespace parlowind::ffmpeg

namespace parlowind::ffmpeg {
namespace {

// In a process of its own with SIGPIPE at its default (which ends a process), as in a host
// that never touched it.
TEST(WriteAll, AGoneReaderGivesAnErrorAndNoSignal) {
    // The "threadsafe" style starts the test program anew for the child, so the block doesn't run
    // in a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The read end is closed before the write, which makes the kernel raise SIGPIPE as well as
    // return an error. If the signal got through, the child would die of it and not exit with a
    // code. Exit code 3 means the pipe could not be made, 1 a wrong result or a signal trace left
    // behind, and 0 the expected outcome.
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_DFL);
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) std::_Exit(3);
            ::close(fds[0]);
            const std::vector<uint8_t> bytes(200000, 7);
            auto r = write_all(fds[1], bytes, 1000ms, {});
            sigset_t mask;
            sigset_t pending;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            sigpending(&pending);
            // The thread's mask is as before and no SIGPIPE is left waiting.
            const bool clean = sigismember(&mask, SIGPIPE) == 0 && sigismember(&pending, SIGPIPE) == 0;
            std::fprintf(stderr, "%s %s\n", r ? "written" : r.error().c_str(), clean ? "clean" : "left");
            std::fflush(stderr);
            std::_Exit(!r && clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Broken pipe clean");
}

// The encoder is started again and again over an evening while the host holds sockets of its
// own (the viewer's connection, the signaling socket): none of them may live on in a child.
TEST(ChildProcessSpawn, TheChildInheritsNoDescriptorAboveTheStandardThree) {
    const int held = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as libraries leave theirs
    ASSERT_GE(held, 3);
    for (Stdio stdio : {Stdio::Null, Stdio::Pipe}) {
        // In the shell, $$ is its own process id, so the command looks at its own open descriptors
        // under /proc. It exits with 10 if the held number exists there and with 20 if not; two
        // unusual codes keep a shell that failed to start from looking like a pass.
        auto child = ChildProcess::spawn(
            "/bin/sh", {"-c", "test -e /proc/$$/fd/" + std::to_string(held) + " && exit 10; exit 20"}, stdio);
        ASSERT_TRUE(child) << child.error();
        const int status = child->wait();
        // The exit code has a meaning only if the child ended by itself and not by a signal, hence
        // this check first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 20) << "descriptor " << held << " reached the child (stdio "
                                          << (stdio == Stdio::Pipe ? "pipe" : "null") << ")";
    }
    ::close(held);
}

TEST(FfmpegLogThread, LogsCompleteTextLinesOnly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Four cases in one text: a line ending in CR LF, whose CR is dropped; a line with bytes that
    // are not valid UTF-8; a plain line; and a tail with no newline.
    std::string text = "first line\r\nbad \xff\xfe line\nsecond line\nunfinished";
    // The text is far smaller than a pipe's buffer, so it can be written in full before anyone
    // reads.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    ::testing::internal::CaptureStderr();
    ffmpeg_log_thread_main(fds[0]);  // returns at the end of the stream and closes the pipe
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("ffmpeg: first line\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("ffmpeg: second line\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("bad"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("unfinished"), std::string::npos) << logged;
}

}  // namespace
}  // namespace parlowind::ffmpeg
