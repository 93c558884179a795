#pragma once
// The vocabulary between the host's user interface, its streaming session and its media
// threads: commands, events and the small shared records that steer running media.
// Plain data only; the media modules know these records, never the session itself.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace parlowind {

// Capture area as fractions of the source (0..1).
struct CropRect {
    float x = 0, y = 0, w = 1, h = 1;
    bool operator==(const CropRect&) const = default;
};

struct CaptureConfig {
    std::optional<CropRect> crop;
    uint32_t source_id = 0;
    uint32_t fps = 30;
    uint32_t max_width = 1920;
    uint32_t bitrate_kbps = 5000;
    bool source_is_window = false;
};

struct StartRequest {
    std::string server;
    std::vector<std::string> audio_devices;
    std::optional<std::string> pin;
    CaptureConfig capture;
    bool av1 = false;
    bool adaptive = true;
    bool denoise = false;
    bool aec = false;
};

struct SessionCommand {
    struct Start { StartRequest request; };
    struct Stop {};
    struct ResetViewer {};
    struct SetPin { std::optional<std::string> pin; };
    struct Chat { std::string text; };
    struct SetBitrate { uint32_t kbps = 0; };
    struct SetVideo { uint32_t fps = 0; uint32_t max_width = 0; };
    struct SetCodec { bool av1 = false; };
    struct SetAudioDevices { std::vector<std::string> ids; };
    struct SetAudioGains { std::map<std::string, float> gains; };
    struct SetPaused { bool paused = false; };
    struct SetAdaptive { bool on = false; };
    struct SetDenoise { bool on = false; };
    struct SetAec { bool on = false; };

    using Variant = std::variant<Start, Stop, ResetViewer, SetPin, Chat, SetBitrate, SetVideo, SetCodec,
                                 SetAudioDevices, SetAudioGains, SetPaused, SetAdaptive, SetDenoise, SetAec>;
    Variant value;

    template <class T>
    SessionCommand(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, reads like the variant
};

// Payload of the update event: each part may be missing.
struct UpdateInfo {
    std::optional<std::string> latest;
    std::optional<std::string> error;
    std::optional<std::string> url;
    bool operator==(const UpdateInfo&) const = default;
};

struct SessionEvent {
    struct Status { std::string text; };
    struct Live { bool live = false; };
    struct RoomUrl { std::string url; };
    struct Viewer { bool connected = false; };
    struct Paused { bool paused = false; };
    struct Sas { std::string code; };  // empty: no code
    struct Laser { float x = 0, y = 0; };
    struct Chat { std::string text; std::string from; uint64_t ts = 0; };
    struct AudioLevel { float level = 0; };
    struct DeviceLevels { std::vector<std::pair<std::string, float>> levels; };
    struct Bitrate { uint32_t kbps = 0; };
    struct ViewerQuality { uint32_t kbps = 0; bool automatic = false; };  // "auto" on the wire
    struct Update { UpdateInfo info; };                                   // the UpdateInfo event
    struct InstallingUpdate {};
    struct Telemetry {
        std::string codec;  // "H264" or "AV1"
        uint32_t fps = 0;
        uint32_t kbps = 0;
        float encode_ms = 0;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    struct Error { std::string text; };
    struct RoomLocked {};
    struct PinUpdated {};
    struct Stopped {};

    using Variant = std::variant<Status, Live, RoomUrl, Viewer, Paused, Sas, Laser, Chat, AudioLevel, DeviceLevels,
                                 Bitrate, ViewerQuality, Update, InstallingUpdate, Telemetry, Error, RoomLocked,
                                 PinUpdated, Stopped>;
    Variant value;

    template <class T>
    SessionEvent(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
};

inline constexpr uint32_t kMinBitrateKbps = 500;
inline constexpr uint32_t kMaxAdaptiveKbps = 50000;

// Live encoder settings of one broadcast. Each field is atomic on its own (relaxed); no
// reader relies on two fields changing together.
struct EncoderControl {
    std::atomic<uint32_t> target_kbps{kMinBitrateKbps};
    std::atomic<uint32_t> current_kbps{kMinBitrateKbps};
    std::atomic<uint32_t> fps{1};
    std::atomic<uint32_t> max_width{2};
    std::atomic<bool> adaptive{false};
    std::atomic<bool> av1{false};

    static std::shared_ptr<EncoderControl> create(const StartRequest& request) {
        auto c = std::make_shared<EncoderControl>();
        uint32_t kbps = std::max(request.capture.bitrate_kbps, kMinBitrateKbps);
        c->target_kbps.store(kbps, std::memory_order_relaxed);
        c->current_kbps.store(kbps, std::memory_order_relaxed);
        c->fps.store(std::max<uint32_t>(request.capture.fps, 1), std::memory_order_relaxed);
        c->max_width.store(std::max<uint32_t>(request.capture.max_width, 2), std::memory_order_relaxed);
        c->adaptive.store(request.adaptive, std::memory_order_relaxed);
        c->av1.store(request.av1, std::memory_order_relaxed);
        return c;
    }

    void set_bitrate(uint32_t kbps) {
        kbps = std::max(kbps, kMinBitrateKbps);
        target_kbps.store(kbps, std::memory_order_relaxed);
        current_kbps.store(kbps, std::memory_order_relaxed);
    }

    void set_video(uint32_t new_fps, uint32_t new_max_width) {
        fps.store(std::max<uint32_t>(new_fps, 1), std::memory_order_relaxed);
        max_width.store(std::max<uint32_t>(new_max_width, 2), std::memory_order_relaxed);
    }

    void set_adaptive(bool on) {
        adaptive.store(on, std::memory_order_relaxed);
        current_kbps.store(target_kbps.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }

    // The adaptive rule's write: kept between max(target / 4, 500) and min(target, 50000).
    void set_current(uint32_t kbps) {
        uint32_t target = target_kbps.load(std::memory_order_relaxed);
        uint32_t lo = std::max(target / 4, kMinBitrateKbps);
        uint32_t hi = std::min(target, kMaxAdaptiveKbps);
        current_kbps.store(std::clamp(kbps, lo, std::max(lo, hi)), std::memory_order_relaxed);
    }

    // What the encoder aims for now.
    uint32_t encoder_kbps() const {
        return adaptive.load(std::memory_order_relaxed) ? current_kbps.load(std::memory_order_relaxed)
                                                         : target_kbps.load(std::memory_order_relaxed);
    }
};

// Per-device gains of one broadcast: one writer replaces the map, many readers look up.
class AudioMixShared {
public:
    void replace(std::map<std::string, float> gains) {
        std::unique_lock lock(mutex_);
        gains_ = std::move(gains);
    }
    std::optional<float> gain(const std::string& device_id) const {
        std::shared_lock lock(mutex_);
        auto it = gains_.find(device_id);
        if (it == gains_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, float> gains_;
};

// The denoise and echo-cancellation switches of one broadcast.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool initial) { return std::make_shared<std::atomic<bool>>(initial); }

}  // namespace parlowind
