// HostApp's event table, timers, test scripts and actions, on a bare record whose commands go
// to a channel the test reads and whose clock the test moves.

#include <imgui.h>

#include <gtest/gtest.h>

#include "app/draw_parts.hpp"
#include "app/host_app.hpp"
#include "fake_ui.hpp"

using namespace parlowind;
using namespace parlowind::app;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh ImGui context and a fresh app. The fixture holds the far ends of the
// app's channels: it feeds events and previews in, lets the app drain them on the same thread,
// then reads the queued commands back. No call waits, so a test controls exactly what has happened
// before each check.
class HostAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name ImGui neither loads nor writes its settings file, so runs do not
        // affect each other.
        io.IniFilename = nullptr;
        // The preview geometry test at the end counts on this window size.
        io.DisplaySize = ImVec2(1010, 730);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        // There is no renderer backend to build the font atlas, and a frame cannot start without
        // one; asking for the pixels builds it.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        app = HostAppTestAccess::bare();
        // The app reads the fixture's own t through this lambda, so moving t moves the app's time
        // at once. The app must therefore not outlive the fixture.
        app->clock = [this] { return t; };
        auto [ctx_tx, ctx_rx] = make_channel<SessionCommand>();
        app->commands = std::move(ctx_tx);
        sent = std::move(ctx_rx);
        auto [ev_tx, ev_rx] = make_channel<SessionEvent>();
        app->event_sender = ev_tx;
        app->events = std::move(ev_rx);
        // Room for two images: the preview test queues two before the first drain.
        auto [pv_tx, pv_rx] = make_channel<media::PreviewPtr>(2);
        previews = std::move(pv_tx);
        app->preview_rx = std::move(pv_rx);
        app->sources = {{"Экран 1", 60, false}, {"Окно", 77, true}};
        app->thumb_requested = 60;  // no thumbnail thread in these tests
        app->devices = {{"loopback:a", "A", audio::AudioDeviceKind::System},
                        {"mic:b", "B", audio::AudioDeviceKind::Microphone},
                        {"mic:c", "C", audio::AudioDeviceKind::Microphone}};
    }
    void TearDown() override {
        // The app goes first, while the ImGui context it was used with still exists.
        app.reset();
        ImGui::DestroyContext();
    }

    // The commands queued since the last call.
    std::vector<SessionCommand> take_sent() {
        std::vector<SessionCommand> out;
        for (;;) {
            auto r = sent.try_recv();
            // Any status but Ok ends the loop, so an empty channel and a closed one both give what
            // was collected so far.
            if (r.status != RecvStatus::Ok) break;
            out.push_back(std::move(*r.value));
        }
        return out;
    }

    // Applies events and returns what they printed.
    std::string apply(std::initializer_list<SessionEvent> events) {
        ::testing::internal::CaptureStdout();
        // All events are queued before the single drain, so a list with several events is applied
        // as one batch, in order.
        for (const auto& e : events) app->event_sender.try_send(e);
        app->drain_events();
        return ::testing::internal::GetCapturedStdout();
    }

    // Runs the timers once inside an ImGui frame and returns what they printed. EndFrame closes
    // the frame without rendering it, so the next call can start another.
    std::string timers() {
        ImGui::NewFrame();
        ::testing::internal::CaptureStdout();
        HostAppTestAccess::run_timers(*app, ui);
        std::string out = ::testing::internal::GetCapturedStdout();
        ImGui::EndFrame();
        return out;
    }

    // Empty when there is no toast; tests that need to see its absence check current_toast itself.
    std::string toast_text() const { return app->current_toast ? app->current_toast->text : ""; }

    // Starts away from the clock's zero, so a time point left at its default value cannot pass for
    // "now" in a comparison with t.
    Instant t = Instant{} + 1000s;
    std::unique_ptr<HostApp> app;
    Receiver<SessionCommand> sent;
    Sender<media::PreviewPtr> previews;
    FakeUi ui;
};

}  // namespace

// One app lives through the whole test, so the steps depend on their order: later checks see the
// state that earlier events left behind.
TEST_F(HostAppTest, EventsChangeStatePrintLinesAndToast) {
    using E = SessionEvent;
    EXPECT_EQ(apply({E::Status{"Комната создана"}}), "STATUS=Комната создана\n");
    EXPECT_EQ(app->status, "Комната создана");
    EXPECT_EQ(apply({E::Status{"x\nLIVE=0"}}), "STATUS=x\\nLIVE=0\n");  // a forged line stays on its own
    EXPECT_EQ(app->status, "x\nLIVE=0");

    EXPECT_EQ(apply({E::Live{true}}), "LIVE=1\n");
    EXPECT_TRUE(app->live);
    EXPECT_EQ(app->live_since, t);
    EXPECT_EQ(apply({E::RoomUrl{"http://h/s/r"}}), "ROOM_URL=http://h/s/r\n");
    EXPECT_EQ(app->room_url, "http://h/s/r");
    EXPECT_EQ(apply({E::Viewer{true}, E::Sas{"ABC123"}}), "VIEWER=1\nSAS=ABC123\n");
    EXPECT_TRUE(app->viewer);
    EXPECT_EQ(app->sas, "ABC123");
    EXPECT_EQ(apply({E::Sas{""}}), "");  // clears without a line
    EXPECT_FALSE(app->sas.has_value());
    // Set again so that the next step shows a leaving viewer clearing the code, not the empty Sas
    // before it.
    apply({E::Sas{"ABC123"}});
    EXPECT_EQ(apply({E::Viewer{false}}), "VIEWER=0\n");
    EXPECT_FALSE(app->sas.has_value());
    EXPECT_EQ(apply({E::Paused{true}}), "PAUSED=1\n");
    EXPECT_TRUE(app->paused);
    EXPECT_EQ(apply({E::Laser{0.25f, 0.5f}}), "LASER=0.250,0.500\n");
    // The carriage return and the line feed are each printed as an escape, so a message cannot
    // start an output line of its own. The sender comes first in the line although it is the
    // event's second field.
    EXPECT_EQ(apply({E::Chat{"hi\r\nCHAT_FROM=host:x", "viewer", 5}}), "CHAT_FROM=viewer:hi\\r\\nCHAT_FROM=host:x\n");
    ASSERT_EQ(app->chat.size(), 1u);
    EXPECT_FALSE(app->chat[0].from_host);
    EXPECT_EQ(app->chat[0].ts, 5u);
    EXPECT_EQ(app->unread, 1u);
    // The unread count stands at 1 from the first message; with the chat tab open the second
    // message must leave it there.
    app->drawer = DrawerTab::Chat;
    apply({E::Chat{"again", "host", 6}});
    EXPECT_EQ(app->unread, 1u);  // the chat tab is open
    EXPECT_TRUE(app->chat[1].from_host);

    EXPECT_EQ(apply({E::AudioLevel{0.5f}}), "");  // only in debug mode
    app->debug = true;
    // 0.125 is exact in binary, so both the three printed decimals and the float comparison below
    // are exact.
    EXPECT_EQ(apply({E::AudioLevel{0.125f}}), "AUDIO_LEVEL=0.125\n");
    EXPECT_EQ(app->audio_level, 0.125f);
    // Debug mode is on by now, and these two events still print nothing.
    EXPECT_EQ(apply({E::DeviceLevels{{{"mic:b", 0.3f}}}, E::Bitrate{4200}}), "");
    EXPECT_EQ(app->device_levels["mic:b"], 0.3f);
    EXPECT_EQ(app->current_kbps, 4200u);
    // 3.25 is an exact tie at one decimal and is rounded to the even digit, hence 3.2 and not 3.3.
    EXPECT_EQ(apply({E::Telemetry{"H264", 30, 5000, 3.25f, 1920, 1080}}), "TELEMETRY=H264:1920x1080:30fps:5000kbps:3.2ms\n");
    ASSERT_TRUE(app->telemetry.has_value());
    EXPECT_EQ(app->telemetry->width, 1920u);

    EXPECT_EQ(apply({E::Error{"сбой"}}), "ERROR=сбой\n");
    EXPECT_EQ(app->status, "сбой");
    EXPECT_EQ(toast_text(), "сбой");
    apply({E::RoomLocked{}});
    EXPECT_EQ(toast_text(), "Комната заблокирована: 5 неверных PIN-попыток");
    apply({E::PinUpdated{}});
    EXPECT_EQ(toast_text(), "PIN-код обновлён");
    // The recorded time is what the installer's close timer counts from.
    apply({E::InstallingUpdate{}});
    EXPECT_EQ(app->installing_since, t);
    EXPECT_EQ(app->status, "Установка обновления…");

    // The pause set further up is still on here, so this shows that going off air ends it.
    EXPECT_EQ(apply({E::Live{false}}), "LIVE=0\n");
    EXPECT_FALSE(app->live_since.has_value());
    EXPECT_FALSE(app->paused);
    // Fills the fields again, so that the checks after Stopped see them being cleared and not
    // merely empty.
    apply({E::Live{true}, E::Viewer{true}, E::Sas{"X"}});
    EXPECT_EQ(apply({E::Stopped{}}), "");
    EXPECT_FALSE(app->live || app->paused || app->viewer);
    EXPECT_FALSE(app->sas || app->room_url || app->live_since);
    EXPECT_TRUE(app->laser.empty());
    EXPECT_EQ(app->current_kbps, 0u);
    EXPECT_TRUE(take_sent().empty());  // none of these sends a command
}

TEST_F(HostAppTest, ViewerQualityChoices) {
    using E = SessionEvent;
    // Different from every bitrate the later steps produce, so a change cannot go unnoticed.
    app->bitrate_mbps = 10;
    // The line is printed even for a choice that is not applied: 999 kbps changes no setting and
    // sends no command.
    EXPECT_EQ(apply({E::ViewerQuality{999, false}}), "VIEWER_QUALITY=999 auto=false\n");
    EXPECT_EQ(app->bitrate_mbps, 10u);
    EXPECT_TRUE(app->adaptive);
    EXPECT_TRUE(take_sent().empty());

    // 120000 kbps is 120 Mbit/s and is held to the upper limit of 50. Adaptive mode is switched
    // off first, then the bitrate goes out in kbps as 50000.
    EXPECT_EQ(apply({E::ViewerQuality{120000, false}}), "VIEWER_QUALITY=120000 auto=false\n");
    EXPECT_EQ(app->bitrate_mbps, 50u);
    EXPECT_FALSE(app->adaptive);
    auto cmds = take_sent();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_FALSE(std::get<SessionCommand::SetAdaptive>(cmds[0].value).on);
    EXPECT_EQ(std::get<SessionCommand::SetBitrate>(cmds[1].value).kbps, 50000u);
    EXPECT_EQ(toast_text(), "Зритель выбрал 50 Мбит/с");

    // 1500 kbps is accepted but raised to the lower limit of 5 Mbit/s.
    apply({E::ViewerQuality{1500, false}});
    EXPECT_EQ(app->bitrate_mbps, 5u);
    // Empties the queue, so the count after the next step covers that step alone.
    take_sent();

    // Automatic mode sends only the switch: its bitrate of 0 does not go out as a command.
    EXPECT_EQ(apply({E::ViewerQuality{0, true}}), "VIEWER_QUALITY=0 auto=true\n");
    EXPECT_TRUE(app->adaptive);
    cmds = take_sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(std::get<SessionCommand::SetAdaptive>(cmds[0].value).on);
    EXPECT_EQ(toast_text(), "Зритель включил адаптивное качество");
}

TEST_F(HostAppTest, UpdateInfo) {
    using E = SessionEvent;
    // The second field is a failure text. It wins over the version and the URL given with it, so
    // nothing is offered.
    apply({E::Update{UpdateInfo{"0.3.0", "сеть", "/download/setup"}}});
    EXPECT_EQ(toast_text(), "Обновления: сеть");
    EXPECT_FALSE(app->update_version.has_value());
    // A version without a URL means there is nothing to install.
    apply({E::Update{UpdateInfo{"0.2.0", std::nullopt, std::nullopt}}});
    EXPECT_EQ(toast_text(), "Установлена последняя версия");
    // Cleared first, since an old toast would hide whether the empty result below raises one.
    app->current_toast.reset();
    apply({E::Update{UpdateInfo{}}});
    EXPECT_FALSE(app->current_toast.has_value());
    // With a URL and no failure text the result becomes an offer, and both version and URL are
    // kept.
    apply({E::Update{UpdateInfo{"0.1.9", std::nullopt, "/download/setup"}}});
    EXPECT_EQ(toast_text(), "Доступна версия 0.1.9");
    EXPECT_EQ(app->status, "Доступно обновление 0.1.9");
    EXPECT_EQ(app->update_version, "0.1.9");
    EXPECT_EQ(app->update_url, "/download/setup");
}

TEST_F(HostAppTest, LaserTrailKeepsEightAndForgetsAfterSixWholeSeconds) {
    // The clock stands still here, so all the points share one time and later expire together.
    // Nine points at x = 0, 0.1 ... 0.8 go in and eight stay.
    for (int i = 0; i < 9; ++i) apply({SessionEvent::Laser{i * 0.1f, 0}});
    ASSERT_EQ(app->laser.size(), 8u);
    EXPECT_NEAR(app->laser.front().x, 0.1f, 1e-6);  // the first one was dropped
    // 5.999 s is five whole seconds, so the trail stays; one more millisecond makes six and
    // empties it.
    t += 5999ms;
    ImGui::NewFrame();
    app->ui(ui);
    ImGui::EndFrame();
    EXPECT_EQ(app->laser.size(), 8u);
    t += 1ms;
    ImGui::NewFrame();
    app->ui(ui);
    ImGui::EndFrame();
    EXPECT_TRUE(app->laser.empty());
}

TEST_F(HostAppTest, ToastsFadeAndReplaceEachOther) {
    app->toast("one");
    // 2.7 s into the toast it is still shown but fading, which takes frames at short intervals.
    // FakeUi keeps the shortest delay asked for, so 50 ms is the minimum over all requests.
    t += 2700ms;
    timers();
    EXPECT_EQ(ui.repaint, 50ms);
    ASSERT_TRUE(app->current_toast.has_value());
    t += 301ms;  // 3.001 s
    timers();
    EXPECT_FALSE(app->current_toast.has_value());
    app->toast("two");
    t += 1s;
    app->toast("three");
    // 3.9 s after "two" but only 2.9 s after "three": a new toast brings its own start time and
    // does not inherit the old one's.
    t += 2900ms;
    timers();
    EXPECT_EQ(toast_text(), "three");
}

TEST_F(HostAppTest, LiveTestStepsAtSixTwelveAndEighteenSeconds) {
    // The fields are set directly, without a Live event, so no command or output line other than
    // the script's own gets in.
    app->live_test = true;
    app->live = true;
    app->live_since = t;
    std::string out;
    // The steps hit 6, 12 and 18 s exactly and run on to 20 s. Each printed line is stored with
    // its time, so a late step or a repeated one would change the string.
    for (int ms = 0; ms <= 20000; ms += 250) {
        t = *app->live_since + std::chrono::milliseconds(ms);
        std::string printed = timers();
        if (!printed.empty()) out += std::to_string(ms) + ":" + printed;
    }
    EXPECT_EQ(out, "6000:LIVE_TEST=bitrate15000\n12000:LIVE_TEST=quality720p\n18000:LIVE_TEST=codec_av1\n");
    auto cmds = take_sent();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(std::get<SessionCommand::SetBitrate>(cmds[0].value).kbps, 15000u);
    // The 720p step is sent as a width limit: 1280 pixels.
    EXPECT_EQ(std::get<SessionCommand::SetVideo>(cmds[1].value).max_width, 1280u);
    EXPECT_TRUE(std::get<SessionCommand::SetCodec>(cmds[2].value).av1);
    EXPECT_TRUE(app->av1);
    // 15000 kbps went to the session, yet the setting still reads 5. The codec choice above, in
    // contrast, is taken over into the app.
    EXPECT_EQ(app->bitrate_mbps, 5u);  // the shown settings stay
    EXPECT_EQ(toast_text(), "Кодек AV1 применяется (короткий разрыв)");
}

TEST_F(HostAppTest, PauseTestPausesAtEightAndResumesAtFourteen) {
    app->pause_test = true;
    app->live = true;
    app->live_since = t;
    std::string out;
    // Runs two seconds past the resume, so a second pause or resume would show up in the string.
    for (int ms = 0; ms <= 16000; ms += 500) {
        t = *app->live_since + std::chrono::milliseconds(ms);
        std::string printed = timers();
        if (!printed.empty()) out += std::to_string(ms) + ":" + printed;
    }
    EXPECT_EQ(out, "8000:PAUSE_TEST=1\n14000:PAUSE_TEST=0\n");
    EXPECT_FALSE(app->paused);
}

TEST_F(HostAppTest, ExitTimerAndInstallerClose) {
    app->exit_after = 10;
    app->live_since = t;
    // The limit itself is still in time: at exactly 10 s nothing closes, at 10.001 s the window
    // does.
    t += 10s;
    timers();
    EXPECT_EQ(ui.closes, 0);
    t += 1ms;
    timers();
    EXPECT_EQ(ui.closes, 1);

    // Switched off, so that the second close can only come from the installer's timer.
    app->exit_after.reset();
    app->installing_since = t;
    // The same strict limit: 1200 ms is not enough, 1201 ms is. The expected count is 2 because
    // FakeUi adds up the closes of the whole test.
    t += 1200ms;
    timers();
    EXPECT_EQ(ui.closes, 1);
    t += 1ms;
    timers();
    EXPECT_EQ(ui.closes, 2);
}

// Starting minimised is decided once, at the first frame. The switch in the drawer is for the
// next start: ticking it later must not hide the window now (without a tray there would be no
// way to bring it back).
TEST_F(HostAppTest, StartMinimisedHidesTheWindowOnlyAtTheFirstFrame) {
    struct Case {
        bool at_start;
        bool ticked_later;
        std::vector<std::string> commands;
    } cases[] = {
        {true, false, {"hide"}},
        {true, true, {"hide"}},
        {false, true, {}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        // The decision is made once per app, so each case needs a new one. The FakeUi is shared,
        // which is why its commands are cleared as well.
        app = HostAppTestAccess::bare();
        app->clock = [this] { return t; };
        ui.commands.clear();
        app->start_minimized = c.at_start;
        // Two frames: the first may hide the window, the second must not hide it again.
        timers();
        timers();
        if (c.ticked_later) app->start_minimized = true;
        timers();
        timers();
        EXPECT_EQ(ui.commands, c.commands) << c.at_start << " " << c.ticked_later;
    }
}

// Any unsigned 64-bit number of seconds is a time that has not passed yet an hour after going
// live; the largest ones must not wrap round into a time already past.
TEST_F(HostAppTest, ExitTimerWithVeryLongTimesDoesNotCloseEarly) {
    // 3601 is one second beyond the hour. A signed 64-bit count of nanoseconds holds 9223372036
    // whole seconds, and 9223372037 no longer fits. The next pair sits on either side of the
    // largest signed 64-bit number, and UINT64_MAX would turn into -1 if cast to a signed type.
    for (uint64_t seconds : {uint64_t{3601}, uint64_t{9223372036}, uint64_t{9223372037}, uint64_t{10000000000},
                             uint64_t{9223372036854775807}, uint64_t{9223372036854775808u}, UINT64_MAX}) {
        app->exit_after = seconds;
        // Set anew for each value: t keeps growing over the loop, but the time since going live is
        // one hour in every round.
        app->live_since = t;
        t += 3600s;
        timers();
        EXPECT_EQ(ui.closes, 0) << seconds;
    }
}

TEST_F(HostAppTest, StartBroadcastChecksThenSendsStartAndGains) {
    app->pin_enabled = true;
    // PIN protection with an empty PIN must stop the start before anything is sent or shown as
    // live.
    app->pin = "";
    app->start_broadcast();
    EXPECT_EQ(toast_text(), "PIN должен состоять из 4 цифр");
    EXPECT_TRUE(take_sent().empty());
    EXPECT_FALSE(app->live);

    app->pin = "1234";
    app->selected_devices = {"loopback:a", "mic:b", "mic:c"};
    // One selected device has a gain, two have none, and one gain belongs to a device that is not
    // selected. The command must fill in 1.0 for the two and leave "mic:gone" out.
    app->device_gains = {{"mic:b", 0.5f}, {"mic:gone", 2.0f}};
    // Picks the second source, the window with id 77, so the request must carry both the id and
    // the window flag.
    app->source_index = 1;
    app->resolution = ResolutionPreset::R1080p;
    app->bitrate_mbps = 12;
    app->server = " example.org/ ";
    app->crop = CropRect{0.1f, 0.1f, 0.5f, 0.5f};
    // A leftover point from before, which the start must clear.
    app->laser.push_back({t, 0, 0});
    app->start_broadcast();
    EXPECT_TRUE(app->live);
    EXPECT_TRUE(app->laser.empty());
    EXPECT_EQ(toast_text(), "Запуск захвата…");
    auto cmds = take_sent();
    ASSERT_EQ(cmds.size(), 2u);
    const auto& req = std::get<SessionCommand::Start>(cmds[0].value).request;
    EXPECT_EQ(req.server, "http://example.org");
    // Compared as sets, because an unordered set hands out its ids in no fixed order.
    EXPECT_EQ(std::unordered_set<std::string>(req.audio_devices.begin(), req.audio_devices.end()),
              app->selected_devices);
    EXPECT_EQ(req.pin, "1234");
    EXPECT_EQ(req.capture.source_id, 77u);
    EXPECT_TRUE(req.capture.source_is_window);
    EXPECT_EQ(req.capture.max_width, 1920u);
    EXPECT_EQ(req.capture.bitrate_kbps, 12000u);
    EXPECT_EQ(req.capture.crop, app->crop);
    const auto& gains = std::get<SessionCommand::SetAudioGains>(cmds[1].value).gains;
    EXPECT_EQ(gains, (std::map<std::string, float>{{"loopback:a", 1.0f}, {"mic:b", 0.5f}, {"mic:c", 1.0f}}));

    // The app is live, so the toggle stops it. The live flag drops at once, before the session has
    // confirmed anything.
    app->toggle_broadcast();  // stop
    EXPECT_FALSE(app->live);
    EXPECT_EQ(toast_text(), "Эфир остановлен");
    cmds = take_sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SessionCommand::Stop>(cmds[0].value));
    // The session's own closing events come later and must leave the app stopped.
    apply({SessionEvent::Live{false}, SessionEvent::Stopped{}});
    EXPECT_FALSE(app->live);

    // The PIN is still valid, so the missing source is the only reason left for refusing.
    app->sources.clear();
    app->source_index = 0;
    app->start_broadcast();
    EXPECT_EQ(toast_text(), "Не найден источник захвата");
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(HostAppTest, DeviceKindToggles) {
    app->selected_devices = {"mic:b"};
    app->toggle_device_kind(audio::AudioDeviceKind::Microphone);  // one of two selected: both off
    EXPECT_EQ(app->selected_devices, std::unordered_set<std::string>{});
    EXPECT_FALSE(app->kind_selected(audio::AudioDeviceKind::Microphone));
    EXPECT_FALSE(app->current_toast.has_value());  // idle: no toast, nothing sent
    EXPECT_TRUE(take_sent().empty());
    // With none of the kind selected, the toggle selects every device of that kind.
    app->toggle_device_kind(audio::AudioDeviceKind::Microphone);
    EXPECT_EQ(app->selected_devices, (std::unordered_set<std::string>{"mic:b", "mic:c"}));
    EXPECT_TRUE(app->kind_selected(audio::AudioDeviceKind::Microphone));
    EXPECT_FALSE(app->kind_selected(audio::AudioDeviceKind::System));

    // On air a toggle must also reach the session: the full list of selected ids first, then the
    // gains that belong to it.
    app->live = true;
    app->toggle_device_kind(audio::AudioDeviceKind::System);
    EXPECT_EQ(toast_text(), "Звук: применяется…");
    auto cmds = take_sent();
    ASSERT_EQ(cmds.size(), 2u);
    auto ids = std::get<SessionCommand::SetAudioDevices>(cmds[0].value).ids;
    EXPECT_EQ(std::unordered_set<std::string>(ids.begin(), ids.end()), app->selected_devices);
    EXPECT_TRUE(std::holds_alternative<SessionCommand::SetAudioGains>(cmds[1].value));

    // Removes "loopback:a", the only System entry, so the toggle finds nothing to switch.
    app->devices.erase(app->devices.begin());  // no system device left
    app->toggle_device_kind(audio::AudioDeviceKind::System);
    EXPECT_EQ(toast_text(), "Устройства не найдены");
}

TEST_F(HostAppTest, QrCodeOfTheLink) {
    // Without a room link the panel opens but there is no code to show. The second toggle closes
    // it again, so the third one opens it with the link present.
    app->toggle_qr();
    EXPECT_TRUE(app->show_qr);
    EXPECT_EQ(app->qr_width, 0u);
    EXPECT_FALSE(app->qr_modules.has_value());
    app->toggle_qr();
    apply({SessionEvent::RoomUrl{"http://192.168.1.20:8095/s/AbCdEfGhIjKlMnOpQrStUv"}});
    app->toggle_qr();
    ASSERT_TRUE(app->qr_modules.has_value());
    EXPECT_EQ((app->qr_width - 17) % 4, 0u);  // 21, 25, 29, ... modules a side
    // The link has 49 characters, some of them lower case, so it needs byte mode. Version 2 holds
    // at most 32 bytes that way, so at least version 3 is needed: 17 + 4 * 3 = 29 modules a side.
    EXPECT_GE(app->qr_width, 29u);
    // One entry per module, row after row: 29 a side would give 841.
    EXPECT_EQ(app->qr_modules->size(), app->qr_width * app->qr_width);
    // The finder pattern's dark top-left corner.
    EXPECT_EQ((*app->qr_modules)[0], 1);
}

TEST_F(HostAppTest, PreviewKeepsTheNewestImageAndReusesTheTexture) {
    auto img = [](uint8_t v) {
        auto p = std::make_shared<media::PreviewImage>();
        p->width = 2;
        p->height = 1;
        p->rgba = {v, v, v, 255, v, v, v, 255};
        return media::PreviewPtr(p);
    };
    // Both images wait in the channel at the same time; the drain must go through them and keep
    // the second.
    previews.try_send(img(1));
    previews.try_send(img(2));
    EXPECT_TRUE(app->drain_events());
    ImGui::NewFrame();
    app->ui(ui);
    ImGui::EndFrame();
    ASSERT_TRUE(app->preview_texture);
    EXPECT_EQ(static_cast<FakeTexture*>(app->preview_texture.get())->pixels[0], 2);
    EXPECT_EQ(app->preview_size, (std::pair<std::size_t, std::size_t>{2, 1}));
    previews.try_send(img(3));
    ImGui::NewFrame();
    app->ui(ui);
    ImGui::EndFrame();
    // The count includes the upload made by the texture's constructor: one for image 2, one for
    // image 3. The single texture name below shows that the texture was created once and then
    // updated.
    EXPECT_EQ(static_cast<FakeTexture*>(app->preview_texture.get())->uploads, 2);
    EXPECT_EQ(ui.texture_names, std::vector<std::string>{"preview"});
    // The same picture again (a still screen) is not uploaded again; a different one is.
    for (auto [value, uploads] : {std::pair{3, 2}, {3, 2}, {4, 3}, {3, 4}}) {
        // The comparison is with the last uploaded picture only: after 4, going back to 3 is a
        // change again and brings the count to 4.
        previews.try_send(img(static_cast<uint8_t>(value)));
        ImGui::NewFrame();
        app->ui(ui);
        ImGui::EndFrame();
        EXPECT_EQ(static_cast<FakeTexture*>(app->preview_texture.get())->uploads, uploads) << value;
        EXPECT_EQ(static_cast<FakeTexture*>(app->preview_texture.get())->pixels[0], value);
    }
    EXPECT_EQ(ui.repaint, 200ms);  // idle
}

TEST_F(HostAppTest, OnlyACapturedPreviewLeavesOutTheFillsBeneathIt) {
    // Passes one image through the channel and draws one frame, since it is the frame that updates
    // the texture and the opaque flag.
    auto frame_with = [&](media::PreviewPtr p) {
        previews.try_send(std::move(p));
        ImGui::NewFrame();
        app->ui(ui);
        ImGui::EndFrame();
    };
    // The four numbers are edges, not a size: left 0, top 40, right 1010, bottom 672.
    const Rect central{0, 40, 1010, 672};  // the central region of the 1010 x 730 window
    app->live = true;
    frame_with(std::make_shared<media::PreviewImage>());  // no pixels: one transparent pixel
    ASSERT_TRUE(app->preview_texture);
    EXPECT_FALSE(app->preview_opaque);
    // A transparent pixel covers nothing, so the fills beneath it must still be drawn.
    EXPECT_FALSE(opaque_preview_hole(*app, central));

    auto captured = std::make_shared<media::PreviewImage>();
    captured->width = 16;
    captured->height = 9;
    captured->rgba.assign(16 * 9 * 4, 255);
    frame_with(captured);
    EXPECT_TRUE(app->preview_opaque);
    // The 16:9 screen spans 14..996 x 100.8125..653.1875: the whole pixels inside it.
    EXPECT_EQ(opaque_preview_hole(*app, central), (Rect{14, 101, 996, 653}));
    // Only the size is changed; the texture stays opaque. The picture keeps the full height of
    // 552.375, so it is 552.375 * 9 / 16, about 311 pixels, wide around the middle at 505. Its
    // sides are cut to whole pixels, hence the tolerance of 1 for the centre.
    app->preview_size = {9, 16};  // a tall window's picture, centred
    std::optional<Rect> tall = opaque_preview_hole(*app, central);
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->y0, 101);
    EXPECT_EQ(tall->y1, 653);
    EXPECT_NEAR(tall->cx(), 505, 1);
    app->live = false;  // the thumbnail area lies over it
    EXPECT_FALSE(opaque_preview_hole(*app, central));
}
