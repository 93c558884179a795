#pragma once
// The host program's whole user-interface state: one instance per run, built on the window's
// thread when the window opens and torn down when it closes. The fields are a plain record:
// the drawing code reads and writes them directly; everything runs on the window's thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/ui_context.hpp"
#include "audio/audio_types.hpp"
#include "common/channel.hpp"
#include "media/media_types.hpp"
#include "media/sources.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::hotkeys {
class GlobalHotkeys;
}

namespace parlowind::app {

class Runtime;
class TrayIcon;

enum class ResolutionPreset : uint8_t { R4K = 0, R1440p = 1, R1080p = 2, R720p = 3 };

inline constexpr std::array<ResolutionPreset, 4> kResolutionPresets{ResolutionPreset::R4K, ResolutionPreset::R1440p,
                                                                     ResolutionPreset::R1080p, ResolutionPreset::R720p};
std::string_view resolution_label(ResolutionPreset preset);     // "4K", "1440p", "1080p", "720p"
uint32_t resolution_max_width(ResolutionPreset preset);          // 3840, 2560, 1920, 1280

enum class DrawerTab : uint8_t { Closed = 0, Settings = 1, Chat = 2 };

struct ChatLine {
    std::string text;
    uint64_t ts = 0;  // Unix time in ms
    bool from_host = false;
};

struct LaserPoint {
    Instant at{};
    float x = 0, y = 0;
};

struct Toast {
    std::string text;
    Instant shown_at{};
};

// Opacity of a toast `elapsed` after it was set: 1 up to 2.4 s, then fading to 0 at 3 s.
float toast_opacity(std::chrono::duration<double> elapsed);

// What HostApp::new is given: the window toolkit and the program's command line.
struct CreationContext {
    UiContext& ui;
    std::vector<std::string> args;
};

class HostApp {
public:
    explicit HostApp(CreationContext& cc);  // the start-up, step by step
    ~HostApp();                              // the teardown
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    // ---- per-frame operations of the toolkit ----
    void logic(UiContext& ctx);
    void ui(UiContext& ctx);
    // Window clear colour, RGBA 0..1.
    std::array<float, 4> clear_color() const;

    // ---- frame-loop helpers ----
    void toast(std::string text);
    // Applies every pending session event, then keeps the newest preview; true when one arrived.
    bool drain_events();
    void apply_event(const SessionEvent& event);

    // ---- actions (buttons, shortcuts, hotkeys, tray, start-up) ----
    void start_broadcast();
    void toggle_broadcast();
    void toggle_pause();  // only while live
    void save_settings();
    void push_audio_gains();
    bool kind_selected(audio::AudioDeviceKind kind) const;
    void toggle_device_kind(audio::AudioDeviceKind kind);
    void toggle_qr();
    // Downloads and starts the offered installer (the update module implements it).
    void start_installer();
    // Spawns the update check on the runtime (the update module implements it).
    void spawn_update_check();
    // Sends a command; a closed channel drops it without a message.
    void send(SessionCommand command);

    Instant now() const { return clock(); }

    // ---- runtime and channels ----
    std::unique_ptr<Runtime> runtime;
    Sender<SessionCommand> commands;
    Receiver<SessionEvent> events;
    Sender<SessionEvent> event_sender;
    Receiver<media::PreviewPtr> preview_rx;
    Sender<media::PreviewPtr> thumb_tx;
    Receiver<media::PreviewPtr> thumb_rx;

    // ---- platform ----
    std::unique_ptr<TrayIcon> tray;
    std::unique_ptr<hotkeys::GlobalHotkeys> hotkeys;

    // ---- sources and audio ----
    std::vector<media::CaptureSource> sources;
    std::size_t source_index = 0;
    std::vector<audio::AudioDevice> devices;
    std::unordered_set<std::string> selected_devices;
    std::unordered_map<std::string, float> device_gains;  // missing: gain 1.0
    std::unordered_map<std::string, float> device_levels;

    // ---- broadcast settings ----
    std::string server;  // as typed; normalised when used
    ResolutionPreset resolution = ResolutionPreset::R720p;
    uint32_t fps = 30;
    uint32_t bitrate_mbps = 5;  // whole Mbit/s, 5..50
    bool adaptive = true;
    std::string pin;
    bool pin_enabled = false;
    bool av1 = false;
    bool denoise = false;
    bool aec = false;
    std::optional<CropRect> crop;

    // ---- session state ----
    bool live = false;
    bool paused = false;
    bool viewer = false;
    std::optional<Instant> live_since;
    std::string status;
    std::optional<std::string> room_url;
    std::optional<std::string> sas;
    uint32_t current_kbps = 0;
    float audio_level = 0;
    Instant audio_level_at{};
    std::optional<SessionEvent::Telemetry> telemetry;
    std::vector<ChatLine> chat;
    std::string chat_input;
    uint32_t unread = 0;
    std::deque<LaserPoint> laser;  // at most 8, oldest first
    std::optional<Toast> current_toast;
    std::optional<std::string> update_version;
    std::optional<std::string> update_url;
    std::optional<Instant> installing_since;

    // ---- preview and thumbnails ----
    std::unique_ptr<Texture> preview_texture;
    std::unique_ptr<Texture> thumb_texture;
    media::PreviewPtr latest_preview;  // null: none
    media::PreviewPtr uploaded_preview;  // what preview_texture holds
    std::pair<std::size_t, std::size_t> preview_size{0, 0};
    bool preview_opaque = false;  // the texture holds a captured picture (alpha 255 throughout)
    uint32_t preview_frames = 0;
    Instant preview_fps_since{};
    std::optional<uint32_t> thumb_shown;
    std::optional<uint32_t> thumb_requested;

    // ---- QR window ----
    bool show_qr = false;
    std::size_t qr_width = 0;
    std::optional<std::vector<uint8_t>> qr_modules;  // row by row, 1 = dark

    // ---- window, timers and modes ----
    DrawerTab drawer = DrawerTab::Closed;
    bool debug = false;
    bool autostart = false;
    bool start_minimized = false;
    bool minimized_applied = false;
    bool paint_requested = false;
    bool saving = true;
    Instant last_save{};
    std::optional<uint64_t> exit_after;  // whole seconds
    bool live_test = false;
    bool pause_test = false;
    uint8_t live_test_step = 0;
    bool auto_install = false;

    // The clock every timer reads; tests move it.
    std::function<Instant()> clock = [] { return Clock::now(); };

private:
    // For tests: a record with every field at its start value and no runtime, session,
    // tray or hotkeys behind it.
    struct Bare {};
    explicit HostApp(Bare);
    friend struct HostAppTestAccess;

    void run_timers(UiContext& ctx);
    void handle_quality(const SessionEvent::ViewerQuality& q);
    void handle_update(const UpdateInfo& info);
};

}  // namespace parlowind::app
