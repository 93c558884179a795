// The two per-frame operations and the handling of the session's events.

#include <imgui.h>

#include <cmath>
#include <thread>

#include "app/draw.hpp"
#include "app/host_app.hpp"
#include "app/status_text.hpp"
#include "app/tray.hpp"
#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "hotkeys/hotkeys.hpp"
#include "parlowind/version.hpp"

namespace parlowind::app {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Upper bound on the pointer trail: the Laser handler trims from the front after each push, so a
// ninth point pushes out the oldest one.
constexpr std::size_t kMaxLaser = 8;

// Merges several lambdas into one callable by inheriting from them and exposing their call
// operators as one overload set. std::visit then picks the handler by the event's type, and an
// alternative without a handler fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduction guide: lets apply_event write Overloaded{...} without naming the lambdas' types, which
// have no names.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Whether more than `seconds` have passed between the two instants. Any unsigned 64-bit count
// of seconds is allowed; one too large for the clock's range has simply not passed yet.
bool more_than_seconds(Instant from, Instant to, uint64_t seconds) {
    // Equal or reversed instants count as nothing elapsed, so even a limit of 0 seconds is not
    // passed yet.
    if (to <= from) return false;
    auto elapsed = to - from;
    using Elapsed = decltype(elapsed);
    // The longest span the clock's duration can hold, in whole seconds. The limit is checked
    // against it first because the comparison below converts seconds to the clock's finer unit,
    // and a huge count would overflow there.
    constexpr auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(Elapsed::max()).count();
    if (seconds > static_cast<uint64_t>(max_seconds)) return false;
    // Strict and at the clock's full resolution: with a limit of 10, exactly 10 s gives false and
    // 10.001 s gives true.
    return elapsed > std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Completed seconds between two instants, rounded down: 5.9 s gives 5. Reversed instants give 0,
// as a negative count would wrap to a huge unsigned value.
uint64_t whole_seconds(Instant from, Instant to) {
    if (to <= from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

// Flips the flag at once and tells the session afterwards, so the window does not wait for an
// answer. A later Paused event overwrites the flag with the session's own state.
void HostApp::toggle_pause() {
    if (!live) return;
    paused = !paused;
    send(SessionCommand::SetPaused{paused});
}

// Hotkeys and tray choices are handled before the events are drained, so a toggle acts on the live
// and paused flags as they stood before this call's events.
void HostApp::logic(UiContext& ctx) {
    // 1. global hotkeys
    if (hotkeys) {
        for (hotkeys::HotkeyAction a : hotkeys::poll_hotkeys(*hotkeys)) {
            switch (a) {
                case hotkeys::HotkeyAction::ToggleBroadcast: toggle_broadcast(); break;
                case hotkeys::HotkeyAction::TogglePause: toggle_pause(); break;
                case hotkeys::HotkeyAction::ToggleMicrophones: toggle_device_kind(audio::AudioDeviceKind::Microphone); break;
            }
        }
    }
    // 2. tray menu
    for (const std::string& id : take_tray_menu_events()) {
        // The ids are those make_tray gives its menu entries; an id not listed here is ignored.
        if (id == "toggle") toggle_broadcast();
        else if (id == "pause") toggle_pause();
        else if (id == "show") {
            ctx.show();
            ctx.focus();
        } else if (id == "hide") ctx.hide();
        else if (id == "quit") ctx.close();
    }
    // 3. session events
    drain_events();
    // 4.
    if (live) ctx.request_repaint_after(66ms);
}

// Brings the state up to date before drawing it: events first, then pictures, then input, then the
// window, with the timers last. Both this and logic drain the events, and whichever runs first
// takes what is waiting.
void HostApp::ui(UiContext& ctx) {
    // 1.
    if (!paint_requested) {
        paint_requested = true;
        ctx.run_while_hidden(true);
    }
    // 2.
    drain_events();
    Instant t = now();
    // 3. preview upload
    if (latest_preview) {
        // Takes the pending picture out so that it is handled once; the field stays null until
        // drain_events stores a newer one.
        media::PreviewPtr img = std::move(latest_preview);
        latest_preview.reset();
        ++preview_frames;
        if (debug && t - preview_fps_since >= 1s) {
            // Divides by the time really passed, since the check runs only when a picture comes
            // in: 45 pictures over 1.5 s print 30. Pictures that drain_events replaced before a
            // frame took them are not counted.
            double secs = Seconds(t - preview_fps_since).count();
            status_linef("PREVIEW_FPS={}", static_cast<uint64_t>(std::llround(preview_frames / secs)));
            preview_frames = 0;
            preview_fps_since = t;
        }
        // A side of 0 is raised to 1 so the texture has at least one pixel. An empty 0x0 picture
        // thus needs 1 * 1 * 4 = 4 bytes, fails the length check below and gets the blank buffer.
        std::size_t w = std::max<std::size_t>(img->width, 1), h = std::max<std::size_t>(img->height, 1);
        // Declared outside the branch because pixels may point into it until the upload is done.
        std::vector<uint8_t> blank;
        const uint8_t* pixels = img->rgba.data();
        if (img->rgba.size() < w * h * 4) {  // an empty image becomes one transparent pixel
            blank.assign(w * h * 4, 0);
            pixels = blank.data();
        }
        // Keeps the picture's own size, which may be 0x0, not the raised w and h.
        preview_size = {img->width, img->height};
        // The pointer comparison tells whether the picture's own bytes are used or the blank
        // substitute.
        preview_opaque = pixels == img->rgba.data();  // captured previews carry alpha 255
        // A picture equal to the one shown is not uploaded again. The window is on the captured
        // screen more often than not: every repaint of it is captured and comes back as a
        // preview, so replacing equal contents would keep the window repainting forever.
        bool same = preview_texture && uploaded_preview && uploaded_preview->width == img->width &&
                    uploaded_preview->height == img->height && uploaded_preview->rgba == img->rgba;
        if (!preview_texture) preview_texture = ctx.create_texture("preview", pixels, w, h);
        else if (!same) preview_texture->set(pixels, w, h);
        // Stored only after the upload, for the next picture to be compared with; the comparison
        // above needs the previous one still in place.
        uploaded_preview = std::move(img);
    }
    // 4. thumbnails
    for (;;) {
        auto r = thumb_rx.try_recv();
        // A null picture ends the loop just as an empty or closed channel does; anything queued
        // behind it waits for the next frame.
        if (r.status != RecvStatus::Ok || !*r.value) break;
        const media::PreviewImage& img = **r.value;
        std::size_t w = std::max<std::size_t>(img.width, 1), h = std::max<std::size_t>(img.height, 1);
        // A buffer too short for its stated size is not uploaded, and the thumbnail texture stays
        // as it was.
        if (img.rgba.size() >= w * h * 4) thumb_texture = ctx.create_texture("source-thumb", img.rgba.data(), w, h);
        thumb_shown = thumb_requested;
    }
    // 5. thumbnail request
    if (!live && source_index < sources.size()) {
        const media::CaptureSource& src = sources[source_index];
        // Asks only for a source that is neither shown nor already requested. Without the second
        // test, each frame until the picture arrives would start another thread.
        if (thumb_shown != src.id && thumb_requested != src.id) {
            // Recorded before the thread starts, so a failed start is not tried again on every
            // frame.
            thumb_requested = src.id;
            try {
                // std::thread copies its arguments, so the detached thread holds its own sender
                // and id and does not refer to this object.
                std::thread(media::thumbnail_thread_main, src.is_window, src.id, thumb_tx).detach();
            } catch (const std::system_error& e) {
                log_target("parlowind_host::app")->warn("thumbnail thread not started: {}", e.what());
            }
        }
    }
    // 6. keyboard shortcuts, only while no widget has the keyboard
    if (!ImGui::GetIO().WantTextInput) {
        // Skipped during text entry, so that typing into a field does not also trigger shortcuts.
        ShortcutKeys keys = shortcut_keys(ctx);
        if (keys.toggle_broadcast) toggle_broadcast();
        if (keys.toggle_pause) toggle_pause();
        if (keys.toggle_system_sound) toggle_device_kind(audio::AudioDeviceKind::System);
        if (keys.toggle_microphones) toggle_device_kind(audio::AudioDeviceKind::Microphone);
    }
    // 7. pointer trail: kept while fewer than 6 whole seconds have passed
    while (!laser.empty() && whole_seconds(laser.front().at, t) >= 6) laser.pop_front();
    // 8. the window
    draw_window(*this, ctx);
    // 9-16. toast, timers, test scripts, next frame
    run_timers(ctx);
}

// Timers are compared with the clock only when a frame runs, which is why the last step always
// requests another one, sooner while live. Each deadline may therefore be noticed up to a frame
// late.
void HostApp::run_timers(UiContext& ctx) {
    Instant t = now();
    // 9. toast
    if (current_toast) {
        auto elapsed = t - current_toast->shown_at;
        // The limit is inclusive and meets the end of the fade: at exactly 3 s the toast is still
        // drawn, with opacity 0.
        if (elapsed <= 3s) {
            draw_toast(*this, ctx, current_toast->text, toast_opacity(elapsed));
            ctx.request_repaint_after(50ms);
        } else {
            current_toast.reset();
        }
    }
    // 10. exit timer
    if (exit_after && live_since && more_than_seconds(*live_since, t, *exit_after)) ctx.close();
    // 11. start minimised: into the tray. Decided once, at the first frame; the drawer's switch
    // only takes effect at the next start.
    if (!minimized_applied) {
        minimized_applied = true;
        if (start_minimized) ctx.hide();
    }
    // 12. autosave
    if (t - last_save > 5s) {
        // Moved forward before saving, so the next attempt comes over 5 s later whatever this one
        // does.
        last_save = t;
        save_settings();
    }
    // 13. installer close
    if (installing_since && t - *installing_since > 1200ms) ctx.close();
    // 14. live test
    if (live_test && live_since) {
        // The step number makes each stage run once and in order. The else-if chain takes one
        // stage per frame, so if the first check comes at s = 18, the three stages run on three
        // successive frames.
        uint64_t s = whole_seconds(*live_since, t);
        if (live_test_step == 0 && s >= 6) {
            live_test_step = 1;
            send(SessionCommand::SetBitrate{15000});
            status_line("LIVE_TEST=bitrate15000");
        } else if (live_test_step == 1 && s >= 12) {
            live_test_step = 2;
            send(SessionCommand::SetVideo{30, 1280});
            status_line("LIVE_TEST=quality720p");
        } else if (live_test_step == 2 && s >= 18) {
            live_test_step = 3;
            if (!av1) {
                av1 = true;
                if (live) {
                    send(SessionCommand::SetCodec{true});
                    toast("Кодек AV1 применяется (короткий разрыв)");
                }
            }
            status_line("LIVE_TEST=codec_av1");
        }
    }
    // 15. pause test
    if (pause_test && live_since) {
        // Pauses once between seconds 8 and 12 and resumes from 14 on. The pause window closes
        // before the resume point; otherwise the two branches would undo each other on alternate
        // frames.
        uint64_t s = whole_seconds(*live_since, t);
        if (paused && s >= 14) {
            paused = false;
            send(SessionCommand::SetPaused{false});
            status_line("PAUSE_TEST=0");
        } else if (!paused && s >= 8 && s <= 12) {
            paused = true;
            send(SessionCommand::SetPaused{true});
            status_line("PAUSE_TEST=1");
        }
    }
    // 16.
    ctx.request_repaint_after(live ? 33ms : 200ms);
}

// Empties both queues without waiting. Events are applied one by one in arrival order, while
// previews only replace each other.
bool HostApp::drain_events() {
    for (;;) {
        auto r = events.try_recv();
        if (r.status != RecvStatus::Ok) break;
        apply_event(*r.value);
    }
    bool arrived = false;
    for (;;) {
        auto r = preview_rx.try_recv();
        if (r.status != RecvStatus::Ok) break;
        // With two pictures waiting, the first is overwritten and only the second reaches ui.
        latest_preview = std::move(*r.value);
        arrived = true;
    }
    return arrived;
}

void HostApp::apply_event(const SessionEvent& event) {
    using E = SessionEvent;
    Instant t = now();
    std::visit(Overloaded{
                   [&](const E::Status& e) {
                       status_linef("STATUS={}", escape_status_value(e.text));
                       status = e.text;
                   },
                   [&](const E::Live& e) {
                       status_linef("LIVE={}", e.live ? 1 : 0);
                       live = e.live;
                       if (e.live) {
                           // The exit timer and both test scripts count from here, so another Live
                           // event with true restarts their count.
                           live_since = t;
                       } else {
                           live_since.reset();
                           paused = false;
                       }
                   },
                   [&](const E::RoomUrl& e) {
                       status_linef("ROOM_URL={}", escape_status_value(e.url));
                       room_url = e.url;
                       // The viewer flag and the code belonged to the previous room and must not
                       // show beside a new address.
                       viewer = false;
                       sas.reset();
                   },
                   [&](const E::Viewer& e) {
                       status_linef("VIEWER={}", e.connected ? 1 : 0);
                       viewer = e.connected;
                       if (!e.connected) sas.reset();
                   },
                   [&](const E::Paused& e) {
                       status_linef("PAUSED={}", e.paused ? 1 : 0);
                       // The session's word is final and replaces what toggle_pause assumed.
                       paused = e.paused;
                   },
                   [&](const E::Sas& e) {
                       if (e.code.empty()) {
                           sas.reset();
                       } else {
                           status_linef("SAS={}", escape_status_value(e.code));
                           sas = e.code;
                       }
                   },
                   [&](const E::Laser& e) {
                       status_linef("LASER={:.3f},{:.3f}", e.x, e.y);
                       laser.push_back(LaserPoint{t, e.x, e.y});
                       while (laser.size() > kMaxLaser) laser.pop_front();
                   },
                   [&](const E::Chat& e) {
                       status_linef("CHAT_FROM={}:{}", escape_status_value(e.from), escape_status_value(e.text));
                       chat.push_back(ChatLine{e.text, e.ts, e.from == "host"});
                       // Messages count as unread only when they arrive while the chat drawer is
                       // not the open one.
                       if (drawer != DrawerTab::Chat) ++unread;
                   },
                   [&](const E::AudioLevel& e) {
                       if (debug) status_linef("AUDIO_LEVEL={:.3f}", e.level);
                       audio_level = e.level;
                       audio_level_at = t;
                   },
                   [&](const E::DeviceLevels& e) {
                       // Merged by device id: a device absent from this event keeps its last
                       // level.
                       for (const auto& [id, level] : e.levels) device_levels[id] = level;
                   },
                   [&](const E::Bitrate& e) { current_kbps = e.kbps; },
                   [&](const E::ViewerQuality& e) {
                       status_linef("VIEWER_QUALITY={} auto={}", e.kbps, e.automatic ? "true" : "false");
                       handle_quality(e);
                   },
                   [&](const E::Update& e) { handle_update(e.info); },
                   [&](const E::InstallingUpdate&) {
                       // Starts the 1200 ms wait after which run_timers closes the window, leaving
                       // time for the status text to be seen.
                       installing_since = t;
                       status = "Установка обновления…";
                   },
                   [&](const E::Telemetry& e) {
                       status_linef("TELEMETRY={}:{}x{}:{}fps:{}kbps:{:.1f}ms", e.codec, e.width, e.height, e.fps,
                                    e.kbps, e.encode_ms);
                       telemetry = e;
                   },
                   [&](const E::Error& e) {
                       status_linef("ERROR={}", escape_status_value(e.text));
                       status = e.text;
                       toast(e.text);
                   },
                   [&](const E::RoomLocked&) { toast("Комната заблокирована: 5 неверных PIN-попыток"); },
                   [&](const E::PinUpdated&) { toast("PIN-код обновлён"); },
                   [&](const E::Stopped&) {
                       // Clears what belongs to the ended broadcast; chat lines and the last
                       // telemetry stay. Resetting live_since also halts the timers that count
                       // from it.
                       live = false;
                       paused = false;
                       viewer = false;
                       current_kbps = 0;
                       sas.reset();
                       room_url.reset();
                       live_since.reset();
                       laser.clear();
                   },
               },
               event.value);
}

void HostApp::handle_quality(const SessionEvent::ViewerQuality& q) {
    if (q.automatic) {
        adaptive = true;
        send(SessionCommand::SetAdaptive{true});
        toast("Зритель включил адаптивное качество");
        return;
    }
    // A manual choice under 1000 kbps is ignored whole, before adaptive mode is touched.
    if (q.kbps < 1000) return;
    adaptive = false;
    // Divides to whole Mbit/s first, then clamps: 12800 gives 12, 3000 gives 5 and 80000 gives 50.
    // The session is sent this rounded value, not the viewer's, so the field and the session
    // agree.
    bitrate_mbps = std::clamp<uint32_t>(q.kbps / 1000, 5, 50);
    send(SessionCommand::SetAdaptive{false});
    send(SessionCommand::SetBitrate{bitrate_mbps * 1000});
    toast(fmt::format("Зритель выбрал {} Мбит/с", bitrate_mbps));
}

void HostApp::handle_update(const UpdateInfo& info) {
    if (info.error) {
        toast(fmt::format("Обновления: {}", *info.error));
        return;
    }
    // Versions are compared for inequality only, not for order: any text other than this program's
    // own version is offered.
    if (info.latest && *info.latest != kProgramVersion) {
        status = fmt::format("Доступно обновление {}", *info.latest);
        toast(fmt::format("Доступна версия {}", *info.latest));
        // Version and address are stored before start_installer, which takes no arguments.
        update_version = info.latest;
        update_url = info.url;
        if (auto_install && update_url) start_installer();
        return;
    }
    // Reached with a version only when it equals the running one; a result with neither error nor
    // version shows nothing.
    if (info.latest) toast("Установлена последняя версия");
}

}  // namespace parlowind::app
