// The actions that buttons, shortcuts, hotkeys, the tray and the start-up share. They only
// queue commands; none waits for the session.

#include <algorithm>

#include "app/host_app.hpp"
#include "app/qr_code.hpp"
#include "app/start_values.hpp"
#include "settings/settings.hpp"

namespace parlowind::app {

// Every check comes before any change, so a refused start shows a toast and leaves the session and
// the flags as they were. An empty source list is refused by the same test, since index 0 is not
// below size 0.
void HostApp::start_broadcast() {
    if (source_index >= sources.size()) {
        toast("Не найден источник захвата");
        return;
    }
    // A PIN that is switched off is neither checked nor sent, whatever is left in its field.
    if (pin_enabled && pin.size() != 4) {
        toast("PIN должен состоять из 4 цифр");
        return;
    }
    const media::CaptureSource& src = sources[source_index];
    StartRequest req;
    req.server = normalize_server_url(server);
    req.audio_devices.assign(selected_devices.begin(), selected_devices.end());
    if (pin_enabled) req.pin = pin;
    req.capture.crop = crop;
    req.capture.source_id = src.id;
    req.capture.fps = fps;
    req.capture.max_width = resolution_max_width(resolution);
    // The setting is in Mbit/s and the request in kbit/s: 8 becomes 8000.
    req.capture.bitrate_kbps = bitrate_mbps * 1000;
    req.capture.source_is_window = src.is_window;
    req.av1 = av1;
    req.adaptive = adaptive;
    req.denoise = denoise;
    req.aec = aec;
    send(SessionCommand::Start{std::move(req)});
    live = true;
    paused = false;
    // Must follow live = true: push_audio_gains returns at once while no broadcast is live.
    push_audio_gains();
    laser.clear();
    toast("Запуск захвата…");
}

void HostApp::toggle_broadcast() {
    if (live) {
        send(SessionCommand::Stop{});
        live = false;
        paused = false;
        toast("Эфир остановлен");
        return;
    }
    start_broadcast();
}

void HostApp::save_settings() {
    if (!saving) return;
    settings::Settings s;
    s.server = server;
    s.resolution = std::string(resolution_label(resolution));
    s.fps = fps;
    s.bitrate_kbps = bitrate_mbps * 1000;
    s.codec = av1 ? "av1" : "h264";
    s.adaptive = adaptive;
    s.source_index = source_index;
    // Sorting makes the stored list depend only on which devices are selected, not on the order
    // the container yields them.
    std::vector<std::string> ids(selected_devices.begin(), selected_devices.end());
    std::sort(ids.begin(), ids.end());
    s.audio_devices = std::move(ids);
    s.audio_gains = std::map<std::string, float>(device_gains.begin(), device_gains.end());
    s.denoise = denoise;
    s.aec = aec;
    if (crop) s.crop = std::array<float, 4>{crop->x, crop->y, crop->w, crop->h};
    s.start_minimized = start_minimized;
    settings::Settings::save(s);
}

// Sends a gain for each listed device, with 1.0 for one that has no stored gain, so the session
// gets the complete set each time.
void HostApp::push_audio_gains() {
    if (!live) return;
    std::map<std::string, float> gains;
    for (const auto& d : devices) {
        auto it = device_gains.find(d.id);
        gains[d.id] = it != device_gains.end() ? it->second : 1.0f;
    }
    send(SessionCommand::SetAudioGains{std::move(gains)});
}

bool HostApp::kind_selected(audio::AudioDeviceKind kind) const {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& d) { return d.kind == kind && selected_devices.count(d.id) != 0; });
}

// Switches a whole kind at once: if even one of its devices is selected, all are deselected,
// otherwise all are selected. With two microphones and one selected, the first call leaves none
// and the next selects both.
void HostApp::toggle_device_kind(audio::AudioDeviceKind kind) {
    std::vector<std::string> ids;
    for (const auto& d : devices) {
        if (d.kind == kind) ids.push_back(d.id);
    }
    if (ids.empty()) {
        toast("Устройства не найдены");
        return;
    }
    bool any = std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return selected_devices.count(id) != 0; });
    for (const auto& id : ids) {
        if (any) selected_devices.erase(id);
        else selected_devices.insert(id);
    }
    // Without a broadcast only the selection changes; start_broadcast puts it into its request.
    if (!live) return;
    send(SessionCommand::SetAudioDevices{std::vector<std::string>(selected_devices.begin(), selected_devices.end())});
    push_audio_gains();
    toast("Звук: применяется…");
}

void HostApp::toggle_qr() {
    show_qr = !show_qr;
    if (!show_qr) return;
    // The old code is dropped before the early returns, so a missing link or a failed encoding
    // leaves an empty window state and not the code of an earlier link.
    qr_width = 0;
    qr_modules.reset();
    if (!room_url) return;
    auto code = encode_qr(*room_url);
    if (!code) return;
    qr_width = static_cast<std::size_t>(code->width);
    qr_modules = std::move(code->modules);
}

}  // namespace parlowind::app
