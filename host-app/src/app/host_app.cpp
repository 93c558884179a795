// HostApp's start-up (environment, then settings file, then defaults) and its teardown.

#include "app/host_app.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/app_icon.hpp"
#include "app/draw.hpp"
#include "app/runtime.hpp"
#include "app/start_values.hpp"
#include "app/status_text.hpp"
#include "app/tray.hpp"
#include "audio/devices.hpp"
#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "hotkeys/hotkeys.hpp"
#include "media/sources.hpp"
#include "settings/autostart.hpp"
#include "settings/settings.hpp"
#if __has_include("rtc/session_worker.hpp")
#include "rtc/session_worker.hpp"
#define PARLOWIND_HAVE_SESSION_WORKER 1
#endif

namespace parlowind::app {
namespace {

// How long the teardown lets the session act on Stop (close the room, stop the media)
// before the runtime's remaining tasks are dropped.
constexpr std::chrono::milliseconds kShutdownGrace{4000};

Sender<SessionCommand> start_session(Runtime& runtime, Sender<SessionEvent> events, Sender<media::PreviewPtr> previews) {
#ifdef PARLOWIND_HAVE_SESSION_WORKER
    return rtc::spawn_session(runtime.executor(), std::move(events), std::move(previews));
#else
    // Without the streaming session the commands have nowhere to go.
    (void)runtime;
    (void)events;
    (void)previews;
    auto [tx, rx] = make_channel<SessionCommand>();
    return tx;
#endif
}

std::unique_ptr<TrayIcon> make_tray() {
    auto log = log_target("parlowind_host::app");
    IconImage icon = render_app_icon();
    std::vector<TrayMenuItem> menu{{"show", "Показать окно"},
                                   {"hide", "Скрыть в трей"},
                                   {"toggle", "Начать / остановить эфир"},
                                   {"pause", "Пауза / продолжить"},
                                   {"quit", "Выход"}};
    auto made = create_tray_icon("parlowind-tray", "Parlowind", icon.rgba, icon.width, icon.height, menu);
    if (auto* err = std::get_if<TrayError>(&made)) {
        switch (err->stage) {
            case TrayStage::Image: log->warn("tray icon unavailable: {}", err->message); break;
            case TrayStage::Menu: log->warn("tray menu unavailable: {}", err->message); break;
            case TrayStage::Icon: log->warn("tray unavailable: {}", err->message); break;
        }
        return nullptr;
    }
    status_line("TRAY=ready");
    return std::move(std::get<std::unique_ptr<TrayIcon>>(made));
}

}  // namespace

HostApp::HostApp(Bare) {
    Instant t = now();
    status = "Готов к запуску";
    pin = std::string(kDefaultPin);
    audio_level_at = t;
    preview_fps_since = t;
    last_save = t;
    auto [th_tx, th_rx] = make_channel<media::PreviewPtr>();
    thumb_tx = std::move(th_tx);
    thumb_rx = std::move(th_rx);
}

HostApp::HostApp(CreationContext& cc) : HostApp(Bare{}) {
    Env env = process_env();
    // 1. fonts and theme
    install_fonts();
    apply_theme();
    // 2. the async runtime
    try {
        runtime = std::make_unique<Runtime>(2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal: failed building the async runtime: %s\n", e.what());
        std::exit(1);
    }
    // 3. event and preview channels
    auto [ev_tx, ev_rx] = make_channel<SessionEvent>();
    event_sender = std::move(ev_tx);
    events = std::move(ev_rx);
    auto [pv_tx, pv_rx] = make_channel<media::PreviewPtr>(2);
    preview_rx = std::move(pv_rx);
    // 4. the session worker
    commands = start_session(*runtime, event_sender, std::move(pv_tx));
    // 5. sources and the thumbnail channel
    sources = media::list_capture_sources();  // the thumbnail channel exists from the start
    // 6. settings and server
    settings::Settings saved = env_is_one(env, "PARLOWIND_NO_SETTINGS") ? settings::Settings{} : settings::Settings::load();
    server = start_server(env, saved);
    // 7. exit timer
    exit_after = start_exit_after(env);
    // 8-9. audio devices and the selection
    devices = audio::list_audio_devices();
    selected_devices = start_selection(env, saved, devices, [] { return audio::default_audio_devices(); });
    // 10. debug lines and the source index
    debug = env_is_one(env, "PARLOWIND_DEBUG");
    source_index = start_source_index(env, saved, sources.size());
    if (debug) {
        for (std::size_t i = 0; i < sources.size(); ++i)
            status_linef("SOURCE[{}]={} ({}, id={})", i, escape_status_value(sources[i].label),
                         sources[i].is_window ? "Window" : "Display", sources[i].id);
        for (const auto& d : devices)
            status_linef("AUDIO_DEVICE={}:{} selected={}",
                         d.kind == audio::AudioDeviceKind::System ? "System" : "Microphone", escape_status_value(d.label),
                         selected_devices.count(d.id) != 0);
    }
    // 11-19. broadcast settings
    resolution = start_resolution(saved);
    fps = start_fps(env, saved);
    bitrate_mbps = start_bitrate_mbps(env, saved);
    adaptive = start_adaptive(env, saved);
    pin = std::string(kDefaultPin);
    pin_enabled = false;
    av1 = start_av1(env, saved);
    if (saved.audio_gains) device_gains.insert(saved.audio_gains->begin(), saved.audio_gains->end());
    denoise = start_forced_on(env, "PARLOWIND_DENOISE", saved.denoise);
    aec = start_forced_on(env, "PARLOWIND_AEC", saved.aec);
    crop = start_crop(env, saved);
    // 20. tray
    tray = make_tray();
    // 21. status, drawer, test modes, autostart state
    status = "Готов к запуску";
    drawer = start_drawer(env);
    live_test = env_is_one(env, "PARLOWIND_LIVE_TEST");
    pause_test = env_is_one(env, "PARLOWIND_PAUSE_TEST");
    autostart = settings::autostart_enabled();
    // 22. start minimised
    start_minimized = start_minimized_value(cc.args, saved);
    // Without a tray there is nowhere to hide to: the window stays shown (a hidden window could
    // not be brought back).
    if (!tray) minimized_applied = true;
    // 23. hotkeys, timers, modes
    hotkeys = hotkeys::register_hotkeys();
    last_save = now();
    saving = !env_is_one(env, "PARLOWIND_NO_SETTINGS");
    auto_install = env_is_one(env, "PARLOWIND_INSTALL_UPDATE");
    // 24. the first broadcast, when asked
    if (env_is_one(env, "PARLOWIND_AUTOSTART")) {
        if (auto p = autostart_pin(env)) {
            pin = *p;
            pin_enabled = true;
        }
        if (auto r = autostart_resolution(env)) resolution = *r;
        start_broadcast();
    }
    // 25. the update check, when asked
    if (auto_install) spawn_update_check();
    (void)cc;
}

HostApp::~HostApp() {
    // 1. stop the broadcast; 2. remember the settings
    send(SessionCommand::Stop{});
    save_settings();
    // The command channel is closed before the runtime goes, so that the session worker ends
    // by itself once it has handled Stop; nothing is then left parked on a channel when the
    // runtime is destroyed.
    commands = Sender<SessionCommand>();
    // 3. the runtime (the worker, the data-channel task, update tasks)
    if (runtime) runtime->shutdown(kShutdownGrace);
    runtime.reset();
    // 5. the rest, in the record's order; the textures before the window's context goes.
    preview_texture.reset();
    thumb_texture.reset();
    tray.reset();
    hotkeys.reset();
}

std::array<float, 4> HostApp::clear_color() const {
    return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f};
}

void HostApp::toast(std::string text) { current_toast = Toast{std::move(text), now()}; }

void HostApp::send(SessionCommand command) { (void)commands.try_send(std::move(command)); }

}  // namespace parlowind::app
