#pragma once
// The external encoder: finding ffmpeg, probing its encoders once per process, running one
// ffmpeg per backend build with raw BGRA in and H.264 (Annex-B) or AV1 (IVF) out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ffmpeg/encoded_unit.hpp"
#include "ffmpeg/process_posix.hpp"

namespace parlowind::ffmpeg {

// What the pipe into ffmpeg is asked to hold.
inline constexpr int kEncoderPipeBytes = 1 << 20;

struct FfmpegEncoderChoice {
    const char* name;
    const char* label;
    std::vector<const char*> options;
};

const std::vector<FfmpegEncoderChoice>& h264_encoders();
const std::vector<FfmpegEncoderChoice>& av1_encoders();

// Which encoders work, remembered for the whole run. An encoder whose process dies (or
// hangs, or whose probe runs out of time) twice in a row before giving a picture is marked
// unusable as well.
class ProbeCache {
public:
    static ProbeCache& global();

    std::optional<bool> lookup(const std::string& name);
    void store(const std::string& name, bool usable);
    // One finished process of `name`: died_early counts towards unusable, otherwise the
    // count starts again.
    void note_process_end(const std::string& name, bool died_early);

private:
    std::mutex mutex_;
    std::map<std::string, bool> usable_;
    std::map<std::string, int> early_deaths_;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct FfmpegOptions {
    EnvLookup env = process_env;
    ProbeCache* cache = &ProbeCache::global();
    std::chrono::milliseconds probe_timeout{15000};
    // Folder of the running program (searched for a bundled ffmpeg); empty: looked up.
    std::filesystem::path program_dir;
};

// Owned by the encoder thread as its video backend; releasing it stops the process.
class FfmpegEncoder {
public:
    FfmpegEncoder() = default;
    FfmpegEncoder(const FfmpegEncoder&) = delete;
    FfmpegEncoder& operator=(const FfmpegEncoder&) = delete;
    ~FfmpegEncoder();

    ChildProcess child;
    Receiver<EncodedUnit> units;
    PendingPtr pending;
    const char* label = "";
    Fd stdin_fd;
    uint32_t width = 0;
    uint32_t height = 0;

    std::string name;
    ProbeCache* cache = nullptr;
    bool write_failed = false;
};

Result<std::unique_ptr<FfmpegEncoder>> open_ffmpeg_encoder(uint32_t width, uint32_t height, uint32_t fps,
                                                           uint32_t bitrate_kbps, bool av1,
                                                           const FfmpegOptions& options = {});

struct WriteLimits {
    std::chrono::milliseconds timeout{5000};  // without progress
    std::function<bool()> cancelled;          // the pipeline has ended
};

Result<void> submit_frame(FfmpegEncoder& encoder, std::span<const uint8_t> bgra, Instant captured_at,
                          const WriteLimits& limits = {});

// Kills and waits for the process, closes its pipes and records how it ended.
void stop_ffmpeg(FfmpegEncoder& encoder);

bool probe_encoder(const std::filesystem::path& ffmpeg, const std::string& name, const FfmpegOptions& options = {});

// The first absolute PATH entry that holds a regular file `name`. Empty and relative
// entries are skipped: they would resolve against whatever folder we happen to run in.
std::optional<std::filesystem::path> find_in_path(const std::string& name, const EnvLookup& env = process_env);

std::optional<std::filesystem::path> find_ffmpeg(const FfmpegOptions& options = {});

// The encoder process's arguments (without the program).
std::vector<std::string> encoder_command_line(const FfmpegEncoderChoice& choice, uint32_t width, uint32_t height,
                                              uint32_t fps, uint32_t bitrate_kbps, bool av1);

// Body of "parlowind-ffmpeg-log"; owns and closes fd.
void ffmpeg_log_thread_main(int fd);

}  // namespace parlowind::ffmpeg
