/*
 * Finds an ffmpeg program, picks an encoder that works on this machine and runs ffmpeg as a child
 * with raw frames going in and encoded pictures coming out. Opening goes from search to probe to
 * spawn, then starts detached threads for the pictures and for ffmpeg's messages. submit_frame
 * queues the capture instant and writes the frame; the reader thread shares that queue and feeds
 * the channel the encoder holds. stop_ffmpeg ends the process and tells the ProbeCache how it
 * went, which steers the next opening.
 */
#include "ffmpeg/ffmpeg_encoder.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/thread_name.hpp"
#include "ffmpeg/stream_readers.hpp"

namespace parlowind::ffmpeg {

namespace fs = std::filesystem;

namespace {

auto logger() { return log_target("parlowind_host::ffmpeg"); }

bool is_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string trim(std::string s) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// Does not depend on the current folder. An empty path means unknown, and find_ffmpeg then skips
// the bundled places.
fs::path running_program_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// Decodes each character into its code point cp. Example: E2 82 AC starts with cp = 2, which
// becomes 0x82 and then 0x20AC, and i moves on by 3.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at index i + n, so a character cut off by the end of the
        // text fails here.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Refuses overlong forms, values past 0x10FFFF and surrogates. C0 AF would decode to 0x2F,
        // which fits in one byte, so it is not valid.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

// The tables are never destroyed: an encoder thread is detached and may rebuild its ffmpeg
// process while the program exits.
const std::vector<FfmpegEncoderChoice>& h264_encoders() {
    // Rows are in order of preference: choose_encoder takes the first whose probe succeeds.
    // libx264 runs on the CPU and is the fallback when no hardware encoder works.
    static const auto& rows = *new std::vector<FfmpegEncoderChoice>{
        {"h264_nvenc", "H264 (NVENC)", {"-preset", "p1", "-tune", "ll", "-rc", "cbr", "-delay", "0", "-zerolatency", "1"}},
        {"h264_amf", "H264 (AMF)", {"-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr"}},
        {"h264_qsv", "H264 (QSV)", {"-preset", "veryfast", "-low_delay", "1"}},
        {"libx264", "H264 (x264)", {"-preset", "ultrafast", "-tune", "zerolatency", "-rc-lookahead", "0"}},
    };
    return rows;
}

const std::vector<FfmpegEncoderChoice>& av1_encoders() {
    // There is no software row, so without a working hardware encoder an AV1 opening fails.
    static const auto& rows = *new std::vector<FfmpegEncoderChoice>{
        {"av1_nvenc", "AV1 (NVENC)", {"-preset", "p1", "-tune", "ll", "-rc", "cbr"}},
        {"av1_amf", "AV1 (AMF)", {"-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr"}},
        {"av1_qsv", "AV1 (QSV)", {"-preset", "veryfast"}},
    };
    return rows;
}

ProbeCache& ProbeCache::global() {
    // Never destroyed: an encoder thread is detached and may end its ffmpeg process (and note
    // it here) while the program exits.
    static ProbeCache& cache = *new ProbeCache;
    return cache;
}

// nullopt means not known yet, which makes probe_encoder run a probe; false means known not to
// work.
std::optional<bool> ProbeCache::lookup(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = usable_.find(name);
    if (it == usable_.end()) return std::nullopt;
    return it->second;
}

void ProbeCache::store(const std::string& name, bool usable) {
    std::lock_guard lock(mutex_);
    usable_[name] = usable;
}

// The first early death makes the count 1 and the second makes it 2, unless a better end in
// between set it back to 0. At 2 the mark replaces even a good probe result, and probe_encoder
// then answers from the cache without trying again.
void ProbeCache::note_process_end(const std::string& name, bool died_early) {
    std::lock_guard lock(mutex_);
    if (!died_early) {
        early_deaths_[name] = 0;
        return;
    }
    if (++early_deaths_[name] >= 2) {
        usable_[name] = false;
        logger()->warn("ffmpeg encoder {} died twice before giving a picture; not used again", name);
    }
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> find_in_path(const std::string& name, const EnvLookup& env) {
    auto path = env("PATH");
    if (!path) return std::nullopt;
    std::size_t pos = 0;
    // Example: "/usr/bin::bin" splits into "/usr/bin", an empty entry and "bin", and only the
    // first is searched. The last entry has no colon after it, so the loop ends after looking at
    // it.
    for (;;) {
        std::size_t colon = path->find(':', pos);
        std::string dir = path->substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!dir.empty() && fs::path(dir).is_absolute()) {
            fs::path candidate = fs::path(dir) / name;
            if (is_file_at(candidate)) return candidate;
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return std::nullopt;
}

// The first hit wins: the PARLOWIND_FFMPEG path, then places near the program, then PATH. The
// switch that disables ffmpeg is tested first so that it beats them all. A PARLOWIND_FFMPEG path
// that does not exist is passed over and the search goes on.
std::optional<fs::path> find_ffmpeg(const FfmpegOptions& options) {
    if (options.env("PARLOWIND_DISABLE_FFMPEG") == std::optional<std::string>("1")) return std::nullopt;
    if (auto p = options.env("PARLOWIND_FFMPEG"); p && !p->empty() && exists_at(*p)) return fs::path(*p);
    fs::path dir = options.program_dir.empty() ? running_program_dir() : options.program_dir;
    if (!dir.empty()) {
        for (const fs::path& candidate :
             {dir / "ffmpeg", dir / "vendor" / "ffmpeg", dir / ".." / ".." / "vendor" / "ffmpeg"}) {
            if (exists_at(candidate)) return candidate;
        }
    }
    if (auto p = find_in_path("ffmpeg.exe", options.env)) return p;
    if (auto p = find_in_path("ffmpeg", options.env)) return p;
    return std::nullopt;
}

// Encodes one generated frame and discards the result, which tests the driver and hardware and not
// just whether ffmpeg knows the name. A finished probe is cached; one that ran out of time is not
// stored as a result, so a later opening can try again.
bool probe_encoder(const fs::path& ffmpeg, const std::string& name, const FfmpegOptions& options) {
    if (auto cached = options.cache->lookup(name)) return *cached;
    auto child = ChildProcess::spawn(ffmpeg.string(),
                                     {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "color=size=256x256:rate=1", "-frames:v", "1", "-c:v", name, "-f", "null", "-"},
                                     Stdio::Null);
    if (!child) {
        options.cache->store(name, false);
        return false;
    }
    auto status = child->wait_for(options.probe_timeout);
    if (!status) {
        // Killed and reaped by the destructor. A slow machine can also miss the limit, so one
        // time-out only fails this build; a second in a row marks the encoder unusable.
        logger()->warn("ffmpeg probe of {} timed out", name);
        options.cache->note_process_end(name, true);
        return false;
    }
    // A probe ended by a signal counts as a failure, as does the status -1 that exited() stores
    // when the real one is lost.
    bool usable = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    options.cache->store(name, usable);
    return usable;
}

std::vector<std::string> encoder_command_line(const FfmpegEncoderChoice& choice, uint32_t width, uint32_t height,
                                              uint32_t fps, uint32_t bitrate_kbps, bool av1) {
    // Low bitrates are raised: 300 gives "500k" for rate and maximum and "1000k" for the buffer.
    // The doubling below is done in 64 bits so that a huge bitrate cannot wrap around.
    uint32_t k = std::max<uint32_t>(bitrate_kbps, 500);
    // A key frame at least every two seconds of video: 60 fps gives 120 frames.
    uint32_t g = 2 * std::max<uint32_t>(fps, 1);
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostats",
                                  "-f", "rawvideo", "-pix_fmt", "bgra", "-s", fmt::format("{}x{}", width, height),
                                  "-r", std::to_string(fps), "-i", "pipe:0",
                                  "-an", "-pix_fmt", "yuv420p", "-c:v", choice.name};
    a.insert(a.end(), choice.options.begin(), choice.options.end());
    // "-bf 0" turns B-frames off. They would add delay and bring pictures out in another order
    // than the frames went in, while capture instants are handed out oldest first.
    for (std::string s : {std::string("-b:v"), fmt::format("{}k", k), std::string("-maxrate"), fmt::format("{}k", k),
                          std::string("-bufsize"), fmt::format("{}k", uint64_t{2} * k), std::string("-g"),
                          std::to_string(g), std::string("-bf"), std::string("0")})
        a.push_back(std::move(s));
    if (!av1) {
        // Raw H.264 has no container, so an access unit delimiter before each picture marks where
        // it starts. IVF stores a size with each frame, so AV1 needs none.
        for (const char* s : {"-profile:v", "baseline", "-bsf:v", "h264_metadata=aud=insert"}) a.emplace_back(s);
    }
    for (const char* s : {"-flush_packets", "1", "-f", av1 ? "ivf" : "h264", "pipe:1"}) a.emplace_back(s);
    return a;
}

void ffmpeg_log_thread_main(int fd) {
    set_current_thread_name("parlowind-ffmpeg-log");
    Fd owned(fd);
    constexpr std::size_t kBuf = 8192;
    std::string line;
    uint8_t buf[kBuf];
    // A line that is not valid UTF-8 stays out of the log but is still cleared, so the next one
    // starts empty.
    auto flush_line = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (valid_utf8(line)) logger()->warn("ffmpeg: {}", line);
        line.clear();
    };
    for (;;) {
        long n = read_some(owned.get(), buf, kBuf);
        // 0 means the write end is closed, normally because ffmpeg has ended; that is what stops
        // this thread.
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
            if (buf[i] == '\n')
                flush_line();
            else
                line.push_back(static_cast<char>(buf[i]));
        }
        // Bounds the memory when no newline comes. The check runs once per read, so a line of 8191
        // bytes can grow by 8192 to 16383 before it is logged.
        if (line.size() >= kBuf) flush_line();
    }
    // An unfinished last line is not a complete line: dropped.
}

namespace {

// The returned row lives as long as the program, so the pointer stays good. PARLOWIND_ENCODER is
// only a wish: a name from the other codec's table, or one whose probe fails, gives a warning and
// the search goes through the table from its first row.
const FfmpegEncoderChoice* choose_encoder(const fs::path& ffmpeg, bool av1, const FfmpegOptions& options) {
    const auto& table = av1 ? av1_encoders() : h264_encoders();
    if (auto wanted = options.env("PARLOWIND_ENCODER")) {
        std::string name = trim(*wanted);
        if (!name.empty()) {
            auto it = std::find_if(table.begin(), table.end(), [&](const auto& row) { return name == row.name; });
            if (it == table.end()) {
                logger()->warn("PARLOWIND_ENCODER={} is not a supported encoder", name);
            } else if (probe_encoder(ffmpeg, name, options)) {
                return &*it;
            } else {
                logger()->warn("PARLOWIND_ENCODER={} is not available, auto-detecting", name);
            }
        }
    }
    for (const auto& row : table)
        if (probe_encoder(ffmpeg, row.name, options)) return &row;
    return nullptr;
}

}  // namespace

Result<std::unique_ptr<FfmpegEncoder>> open_ffmpeg_encoder(uint32_t width, uint32_t height, uint32_t fps,
                                                           uint32_t bitrate_kbps, bool av1,
                                                           const FfmpegOptions& options) {
    auto ffmpeg = find_ffmpeg(options);
    if (!ffmpeg) return make_error("ffmpeg not found");
    const FfmpegEncoderChoice* choice = choose_encoder(*ffmpeg, av1, options);
    if (!choice) return make_error("no usable encoder found");
    fps = std::max<uint32_t>(fps, 1);
    auto args = encoder_command_line(*choice, width, height, fps, bitrate_kbps, av1);

    auto child = ChildProcess::spawn(ffmpeg->string(), args, Stdio::Pipe);
    if (!child) return make_error(fmt::format("ffmpeg spawn failed: {}", child.error()));
    auto enc = std::make_unique<FfmpegEncoder>();
    // From here an early return destroys enc, whose destructor ends the child. Its name is not set
    // yet, so that end is not counted against the encoder.
    enc->child = std::move(child.value());
    if (!enc->child.stdin_fd) return make_error("no ffmpeg stdin");
    if (!enc->child.stdout_fd) return make_error("no ffmpeg stdout");
    enc->stdin_fd = std::move(enc->child.stdin_fd);
    // A 64 KiB pipe takes a 1080p frame in about 128 write and poll rounds; 1 MiB (the
    // usual limit without privileges) in 8. Refused: the default stays.
    (void)::fcntl(enc->stdin_fd.get(), F_SETPIPE_SZ, kEncoderPipeBytes);
    // Shared with the detached reader thread, so it stays alive for that thread after stop_ffmpeg
    // has let go of it.
    enc->pending = std::make_shared<PendingInstants>();
    auto [tx, rx] = make_channel<EncodedUnit>(0);
    enc->units = std::move(rx);

    int out_fd = enc->child.stdout_fd.release();
    try {
        std::thread(ffmpeg_reader_thread_main, out_fd, std::move(tx), enc->pending, av1).detach();
    } catch (const std::system_error&) {
        ::close(out_fd);
    }
    if (enc->child.stderr_fd) {
        int err_fd = enc->child.stderr_fd.release();
        try {
            std::thread(ffmpeg_log_thread_main, err_fd).detach();
        } catch (const std::system_error&) {
            ::close(err_fd);
        }
    }
    enc->label = choice->label;
    enc->width = width;
    enc->height = height;
    enc->name = choice->name;
    enc->cache = options.cache;
    return enc;
}

// bgra must hold width * height * 4 bytes, 8294400 for 1920x1080: raw video has no frame marks, so
// ffmpeg cuts the stream by size alone. A failed write may have sent part of a frame, which would
// shift the ones after it.
Result<void> submit_frame(FfmpegEncoder& encoder, std::span<const uint8_t> bgra, Instant captured_at,
                          const WriteLimits& limits) {
    // Recorded before the write, so the reader finds it when the picture comes out.
    encoder.pending->push(captured_at);
    bool cancelled = false;
    auto watch = [&] {
        cancelled = limits.cancelled && limits.cancelled();
        return cancelled;
    };
    auto r = write_all(encoder.stdin_fd.get(), bgra, limits.timeout, watch);
    if (!r) {
        // A cancel comes from our side and must not count against ffmpeg; a time-out or a broken
        // pipe does.
        if (!cancelled) encoder.write_failed = true;
        return make_error(fmt::format("ffmpeg stdin: {}", r.error()));
    }
    return ok_result();
}

void stop_ffmpeg(FfmpegEncoder& encoder) {
    // The last step below leaves child without a pid, so a second call, such as the destructor's
    // after an explicit stop, ends here.
    if (encoder.child.pid() <= 0) return;
    // Must be asked before the kill, after which the process would look ended in any case. A hung
    // ffmpeg is still running, so write_failed speaks for it.
    bool ended_by_itself = encoder.write_failed || encoder.child.exited();
    encoder.child.kill();
    encoder.child.wait();
    encoder.stdin_fd.reset();
    uint64_t pictures = encoder.pending ? encoder.pending->delivered.load() : 0;
    if (encoder.cache && !encoder.name.empty()) {
        // One picture clears the count. No picture and no death of its own, as when a stream is
        // closed at once, says nothing about the encoder and is not recorded.
        if (pictures > 0)
            encoder.cache->note_process_end(encoder.name, false);
        else if (ended_by_itself)
            encoder.cache->note_process_end(encoder.name, true);
    }
    encoder.units = Receiver<EncodedUnit>();
    encoder.pending.reset();
    encoder.child = ChildProcess();
}

FfmpegEncoder::~FfmpegEncoder() { stop_ffmpeg(*this); }

}  // namespace parlowind::ffmpeg
