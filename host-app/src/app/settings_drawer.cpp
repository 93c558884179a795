// The right-hand drawer: its tab row and the settings tab.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/draw_parts.hpp"
#include "audio/devices.hpp"
#include "parlowind/version.hpp"
#include "settings/autostart.hpp"

namespace parlowind::app {

namespace {

using audio::AudioDevice;
using audio::AudioDeviceKind;

void section_label(const char* text) { label(text, 11, palette::text_dim); }
void hint(const char* text, float size = 9.5f) {
    ImGui::PushTextWrapPos(0);
    label(text, size, palette::text_faint);
    ImGui::PopTextWrapPos();
}

// A button of a choice row: the selection colours when chosen.
bool selectable_button(const char* text, bool selected, bool enabled = true) {
    ButtonLook look;
    look.text = selected ? palette::black : palette::text;
    look.fill = selected ? palette::accent : palette::field;
    look.border = selected ? palette::accent : palette::border;
    look.rounding = 9;
    look.text_size = 11.5f;
    if (!enabled) ImGui::BeginDisabled();
    bool clicked = styled_button(text, look);
    if (!enabled) ImGui::EndDisabled();
    return clicked;
}

bool small_checkbox(const char* text, bool* value, float size, Rgba colour) {
    ImGui::PushFont(font(FontFamily::Proportional, size));
    ImGui::PushStyleColor(ImGuiCol_Text, to_u32(colour));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 3));
    bool changed = false;
    {
        StateLook look(text);
        changed = ImGui::Checkbox(text, value);
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    return changed;
}

// A check box whose text comes from outside (a device's label): drawn as it is, since as the
// box's label the toolkit would end it at "##". Clicking the text ticks the box as well.
// Interactive widgets of a device row are this tall.
constexpr float kDeviceWidgetHeight = 18;

// Frame padding that makes a widget of the current font `height` tall.
ImVec2 padding_for_height(float x, float height) { return ImVec2(x, std::max(0.0f, (height - ImGui::GetFontSize()) / 2)); }

bool text_checkbox(const std::string& text, bool* value, float size, Rgba colour) {
    ImGui::PushFont(font(FontFamily::Proportional, size));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding_for_height(3, kDeviceWidgetHeight));
    ImGui::BeginGroup();
    bool changed = false;
    {
        StateLook look("##device");
        changed = ImGui::Checkbox("##device", value);
    }
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false);
    float h = ImGui::GetFrameHeight();
    if (ImGui::InvisibleButton("##device-text", ImVec2(std::max(ts.x, 1.0f), h))) {
        *value = !*value;
        changed = true;
    }
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + (h - ts.y) / 2), to_u32(colour), text.data(),
                                        text.data() + text.size());
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    return changed;
}

void drawer_tab_buttons(HostApp& app) {
    bool settings_clicked = paint_button("Параметры", app.drawer == DrawerTab::Settings);
    if (settings_clicked) app.drawer = DrawerTab::Settings;
    ImGui::SameLine();
    if (paint_button("P2P Чат", app.drawer == DrawerTab::Chat && !settings_clicked)) {
        app.drawer = DrawerTab::Chat;
        app.unread = 0;
    }
}

void resolution_combo(HostApp& app) {
    for (std::size_t i = 0; i < kResolutionPresets.size(); ++i) {
        ResolutionPreset p = kResolutionPresets[i];
        if (i > 0) ImGui::SameLine();
        std::string text(resolution_label(p));
        if (selectable_button(text.c_str(), app.resolution == p)) {
            app.resolution = p;
            if (app.live) {
                app.send(SessionCommand::SetVideo{app.fps, resolution_max_width(p)});
                app.toast("Разрешение применяется…");
            }
        }
    }
}

void fps_combo(HostApp& app) {
    const uint32_t choices[] = {60, 120, 30};
    for (std::size_t i = 0; i < std::size(choices); ++i) {
        if (i > 0) ImGui::SameLine();
        std::string text = std::to_string(choices[i]);
        if (selectable_button(text.c_str(), app.fps == choices[i])) {
            app.fps = choices[i];
            if (app.live) {
                app.send(SessionCommand::SetVideo{app.fps, resolution_max_width(app.resolution)});
                app.toast("Частота кадров применяется…");
            }
        }
    }
}

void codec_choice() {
    selectable_button("HEVC", false, false);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::PushFont(font(FontFamily::Proportional, text_size::small));
        ImGui::SetTooltip("Браузер не поддерживает HEVC в WebRTC");
        ImGui::PopFont();
    }
}

void codec_combo(HostApp& app) {
    auto choose = [&](bool av1, const char* name) {
        if (app.av1 == av1) return;
        app.av1 = av1;
        if (app.live) {
            app.send(SessionCommand::SetCodec{av1});
            app.toast(fmt::format("Кодек {} применяется (короткий разрыв)", name));
        }
    };
    if (selectable_button("H.264", !app.av1)) choose(false, "H.264");
    ImGui::SameLine();
    if (selectable_button("AV1", app.av1)) choose(true, "AV1");
    ImGui::SameLine();
    codec_choice();
}

void bitrate_row(HostApp& app) {
    int v = static_cast<int>(app.bitrate_mbps);
    ImGui::SetNextItemWidth(-1);
    ImGui::PushFont(font(FontFamily::Proportional, 11));
    {
        StateLook look("##bitrate");
        if (ImGui::SliderInt("##bitrate", &v, 5, 50, "%d Мбит/с", ImGuiSliderFlags_AlwaysClamp))
            app.bitrate_mbps = static_cast<uint32_t>(v);
    }
    paint_text_selection();
    ImGui::PopFont();
    // Sent once the drag ends (or a typed value is accepted), never while dragging.
    if (ImGui::IsItemDeactivatedAfterEdit() && app.live) {
        app.send(SessionCommand::SetBitrate{app.bitrate_mbps * 1000});
        app.toast(fmt::format("Битрейт {} Мбит/с применён", app.bitrate_mbps));
    }
    if (small_checkbox("Адаптивный битрейт", &app.adaptive, 11, palette::text_dim) && app.live)
        app.send(SessionCommand::SetAdaptive{app.adaptive});
    if (app.adaptive) {
        uint32_t kbps = app.current_kbps != 0 ? app.current_kbps : app.bitrate_mbps * 1000;
        hint(fmt::format("Авто: {:.1f} Мбит/с", kbps / 1000.0).c_str());
    }
}

bool crop_field(const char* name, const char* id, float* value, float lo) {
    ImGui::PushFont(font(FontFamily::Proportional, 11));
    ImGui::AlignTextToFramePadding();
    ImGui::PopFont();
    label(name, 10, palette::text_faint);
    ImGui::SameLine(0, 6);
    ImGui::SetNextItemWidth(90);
    ImGui::PushFont(font(FontFamily::Proportional, 11));
    bool changed = false;
    {
        StateLook look(id);
        changed = ImGui::DragFloat(id, value, 0.5f, lo, 100.0f, "%.0f%%", ImGuiSliderFlags_AlwaysClamp);
    }
    paint_text_selection();  // a value typed in after Ctrl+click
    ImGui::PopFont();
    return changed;
}

void capture_area(HostApp& app) {
    float x = 0, y = 0, w = 100, h = 100;
    if (app.crop) {
        x = app.crop->x * 100;
        y = app.crop->y * 100;
        w = app.crop->w * 100;
        h = app.crop->h * 100;
    }
    bool changed = crop_field("X", "##crop-x", &x, 0);
    ImGui::SameLine(0, 12);
    changed |= crop_field("Y", "##crop-y", &y, 0);
    changed |= crop_field("Ш", "##crop-w", &w, 5);
    ImGui::SameLine(0, 12);
    changed |= crop_field("В", "##crop-h", &h, 5);
    if (changed) {
        auto c = crop_from_percent(x, y, w, h);
        if (c)
            app.crop = CropRect{c->x, c->y, c->w, c->h};
        else
            app.crop.reset();
        if (app.live) app.toast("Область применится после перезапуска эфира");
    }
    if (frameless_button("Сбросить область", 10)) app.crop.reset();
    hint("Доли источника; применяется при старте эфира", 9);
}

int pin_char_filter(ImGuiInputTextCallbackData* data) {
    return (data->EventChar >= '0' && data->EventChar <= '9') ? 0 : 1;
}

void pin_section(HostApp& app) {
    float width = available_width();
    ImGui::BeginGroup();  // pin_header
    label("PIN-код доступа", 12, palette::text);
    label("Запрос при открытии ссылки", 10, palette::text_dim);
    ImGui::EndGroup();
    // pin_toggle, right-aligned on the header row.
    float toggle_w = text_size_in(FontFamily::Proportional, 10.5f, "Включить").x + 30;
    ImGui::SameLine(std::max(0.0f, width - toggle_w));
    if (small_checkbox("Включить", &app.pin_enabled, 10.5f, palette::text_dim)) {
        if (app.live) {
            if (app.pin_enabled) {
                if (app.pin.size() == 4) app.send(SessionCommand::SetPin{app.pin});
            } else {
                app.send(SessionCommand::SetPin{std::nullopt});
            }
        } else {
            app.toast(app.pin_enabled ? "PIN-код включён" : "PIN-код отключён");
        }
    }
    // pin_field
    char buf[5] = {};
    std::string current = digits_only(app.pin).substr(0, 4);
    std::memcpy(buf, current.data(), current.size());
    ImGui::PushFont(font(FontFamily::Monospace, 15));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
    ImGui::SetNextItemWidth(88);
    if (!app.pin_enabled) ImGui::BeginDisabled();
    {
        StateLook look("##pin");
        ImGui::InputText("##pin", buf, sizeof buf, ImGuiInputTextFlags_CallbackCharFilter, pin_char_filter);
    }
    paint_text_selection();
    bool left_field = ImGui::IsItemDeactivated();
    if (!app.pin_enabled) ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    app.pin = digits_only(buf);
    if (app.pin_enabled && left_field && app.pin.size() == 4 && app.live) app.send(SessionCommand::SetPin{app.pin});
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
    hint(app.pin_enabled ? "4 цифры · применяется автоматически" : "PIN отключён — вход по ссылке");
}

std::vector<const AudioDevice*> devices_of_kind(const std::vector<AudioDevice>& devices, AudioDeviceKind kind) {
    std::vector<const AudioDevice*> out;
    for (const AudioDevice& d : devices)
        if (d.kind == kind) out.push_back(&d);
    return out;
}

void device_volume_slider(float* gain, bool* gains_changed) {
    float avail = available_width();
    ImGui::SetNextItemWidth(std::max(avail - 44, 80.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding_for_height(4, kDeviceWidgetHeight));
    float v = *gain;
    {
        StateLook look("##gain");
        if (ImGui::SliderFloat("##gain", &v, 0.0f, 1.5f, "", ImGuiSliderFlags_AlwaysClamp)) {
            *gain = std::round(v * 100) / 100;
            *gains_changed = true;
        }
    }
    paint_text_selection();
    ImGui::PopStyleVar();
    hover_text("Громкость устройства");
    ImGui::SameLine(0, 6);
    label(fmt::format("{}%", std::lround(*gain * 100)), 9.5f, *gain <= 0.01f ? palette::text_faint : palette::text_dim,
          FontFamily::Monospace);
}

void draw_device_row(HostApp& app, const AudioDevice& d, bool* selection_changed, bool* gains_changed) {
    bool selected = app.selected_devices.count(d.id) > 0;
    float width = available_width();
    Framed frame(d.id.c_str(), selected ? palette::accent_fill : palette::floating,
                 selected ? palette::accent : palette::border, 8, ImVec2(8, 5), width);
    std::string text = truncate_label(d.label, 38);
    bool ticked = selected;
    if (text_checkbox(text, &ticked, 11, selected ? palette::text : palette::text_dim)) {
        if (ticked)
            app.selected_devices.insert(d.id);
        else
            app.selected_devices.erase(d.id);
        *selection_changed = true;
    }
    hover_text(d.label.c_str());
    if (!ticked) return;
    vspace(1);
    float& gain = app.device_gains[d.id];
    device_volume_slider(&gain, gains_changed);
    vspace(2);
    float bar_w = width - 16;
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(bar_w, 3));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + bar_w, p.y + 3), to_u32(rgb(0x1A1A20)), 1);
    auto it = app.device_levels.find(d.id);
    float level = it == app.device_levels.end() ? 0.0f : it->second;
    if (level > 0.003f)
        dl->AddRectFilled(p, ImVec2(p.x + std::min(level, 1.0f) * bar_w, p.y + 3), to_u32(palette::green), 1);
}

void draw_audio_section(HostApp& app) {
    bool selection_changed = false, gains_changed = false;
    if (app.devices.empty()) label("Устройства не найдены", 11, palette::text_faint);
    struct Group {
        AudioDeviceKind kind;
        const char* title;
        const char* subtitle;
    };
    const Group groups[] = {{AudioDeviceKind::System, "Системный звук", "то, что играет на выходе"},
                            {AudioDeviceKind::Microphone, "Микрофоны", "голос с микрофона"}};
    for (const Group& g : groups) {
        auto list = devices_of_kind(app.devices, g.kind);
        if (list.empty()) continue;
        vspace(6);
        label(g.title, 10.5f, palette::text);
        ImGui::SameLine();
        label(g.subtitle, 9, palette::text_faint);
        vspace(2);
        for (const AudioDevice* d : list) {
            // A device seen for the first time starts at full gain.
            app.device_gains.try_emplace(d->id, 1.0f);
            draw_device_row(app, *d, &selection_changed, &gains_changed);
        }
    }
    if (selection_changed && app.live) {
        app.send(SessionCommand::SetAudioDevices{
            std::vector<std::string>(app.selected_devices.begin(), app.selected_devices.end())});
        app.push_audio_gains();
        app.toast("Звук: применяется…");
    } else if (gains_changed) {
        app.push_audio_gains();
    }
    vspace(8);
    ButtonLook look;
    look.fill = palette::hover_fill;
    look.border = palette::border;
    look.rounding = 8;
    look.text_size = 10.5f;
    look.size = ImVec2(available_width(), 26);
    if (styled_button("Обновить список устройств", look)) app.devices = audio::list_audio_devices();
    if (small_checkbox("Шумоподавление (гейт)", &app.denoise, 10.5f, palette::text_dim) && app.live)
        app.send(SessionCommand::SetDenoise{app.denoise});
    hover_text("Мягкий high-pass и гейт для постоянного шума. Не заменяет полноценный RNNoise.");
    if (small_checkbox("Эхоподавление (AEC)", &app.aec, 10.5f, palette::text_dim) && app.live)
        app.send(SessionCommand::SetAec{app.aec});
    hover_text("Отменяет эхо из микрофона по системному звуку. Нужны выбранный системный звук и микрофон.");
}

void desktop_session_options(HostApp& app) {
    // The options of the desktop session this program runs in: the login autostart entry
    // and the start hidden in the tray. The texts are the program's own on every system.
    section_label("Windows");
    bool autostart = app.autostart;
    if (small_checkbox("Запускать при входе в Windows", &autostart, 11, palette::text)) {
        auto done = settings::set_autostart(autostart);
        if (!done) {
            app.toast(fmt::format("Автозапуск: {}", done.error()));
        } else {
            app.autostart = autostart;
            app.toast(autostart ? "Автозапуск включён" : "Автозапуск отключён");
        }
    }
    small_checkbox("Стартовать свёрнутым в трей", &app.start_minimized, 11, palette::text);
}

void draw_settings_drawer(HostApp& app) {
    float width = ImGui::GetContentRegionAvail().x;
    section_label("Разрешение");
    resolution_combo(app);
    hint("NVENC (GPU) при наличии ffmpeg; иначе программный H.264");
    vspace(8);
    section_label("Частота кадров");
    fps_combo(app);
    vspace(8);
    section_label("Кодек");
    codec_combo(app);
    hint("H.264 — универсальный; AV1 — меньше битрейт (NVENC)");
    vspace(8);
    section_label("Макс. битрейт");
    bitrate_row(app);
    vspace(8);
    section_label("Область захвата");
    capture_area(app);
    vspace(8);
    {
        Framed frame("pin-block", palette::field, palette::border, 12, ImVec2(12, 10), width);
        pin_section(app);
    }
    vspace(10);
    section_label("Звук");
    hint("Отметьте одно или несколько устройств — они смешиваются в одну дорожку");
    vspace(4);
    {
        Framed frame("sound-block", palette::field, palette::border, 12, ImVec2(10, 8), width);
        draw_audio_section(app);
    }
    vspace(10);
    section_label("Сервер сигналинга");
    ImGui::PushFont(font(FontFamily::Monospace, 11));
    ImGui::SetNextItemWidth(-1);
    {
        StateLook look("##server");
        ImGui::InputText("##server", &app.server);
    }
    paint_text_selection();
    ImGui::PopFont();
    vspace(10);
    desktop_session_options(app);
    vspace(10);
    ButtonLook reset;
    reset.text = palette::live;
    reset.fill = rgb(0x281416);
    reset.border = rgb(0x5A282A);
    reset.rounding = 9;
    reset.text_size = 11.5f;
    reset.size = ImVec2(width, 30);
    if (styled_button("Отключить зрителя и сбросить ссылку", reset)) {
        if (app.live) {
            app.send(SessionCommand::ResetViewer{});
            app.toast("Зритель отключён, ссылка обновляется…");
        } else {
            app.toast("Сначала начните эфир");
        }
    }
    vspace(8);
    // The status may carry a long error text: wrapped at the drawer's edge.
    ImGui::PushTextWrapPos(0);
    label(app.status, 10.5f, palette::text_faint);
    ImGui::PopTextWrapPos();
    vspace(2);
    label(fmt::format("Parlowind v{}", kProgramVersion), 9, palette::text_faint);
    if (frameless_button("Проверить обновления", 10)) {
        app.spawn_update_check();
        app.toast("Проверяю обновления…");
    }
    if (app.update_version && *app.update_version != kProgramVersion && app.update_url) {
        ButtonLook look;
        look.text = palette::accent;
        look.fill = palette::accent_fill;
        look.border = palette::accent;
        look.rounding = 8;
        look.text_size = 10;
        std::string text = fmt::format("Установить обновление {}", *app.update_version);
        if (styled_button(text.c_str(), look)) app.start_installer();
    }
}

}  // namespace

void draw_drawer_region(HostApp& app, UiContext&, const Rect& drawer) {
    Rect inner = drawer.shrink(12);
    ImGui::SetCursorScreenPos(inner.min());
    ImGui::BeginChild("drawer", ImVec2(inner.width(), inner.height()), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
    drawer_tab_buttons(app);
    vspace(10);
    if (app.drawer == DrawerTab::Settings) {
        ImGui::BeginChild("settings-scroll", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
        draw_settings_drawer(app);
        ImGui::EndChild();
    } else {
        draw_chat_tab(app);
    }
    ImGui::EndChild();
}

}  // namespace parlowind::app
