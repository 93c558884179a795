// The window's installer action: its two refusals, and the task it starts with the program's
// own publisher key against the real server.

#include <gtest/gtest.h>

#include "app/host_app.hpp"
#include "app/runtime.hpp"
#include "app/start_values.hpp"
#include "app/update.hpp"
#include "parlowind/testing/signaling_server.hpp"
#include "test_support.hpp"

namespace parlowind::app {

struct HostAppTestAccess {
    static std::unique_ptr<HostApp> bare() { return std::unique_ptr<HostApp>(new HostApp(HostApp::Bare{})); }
    static void handle_update(HostApp& app, const UpdateInfo& info) { app.handle_update(info); }
};

namespace {

using namespace std::chrono_literals;

std::unique_ptr<HostApp> bare_app() {
    auto app = HostAppTestAccess::bare();
    app->saving = false;  // never touch the user's settings file
    return app;
}

TEST(StartInstaller, NeedsTheLinkAndTheVersion) {
    struct Case {
        std::optional<std::string> url, version;
        const char* toast;
    } cases[] = {
        {std::nullopt, "0.3.0", "Нет ссылки на установщик"},
        {std::nullopt, std::nullopt, "Нет ссылки на установщик"},
        {"/download/setup", std::nullopt, "Нет данных о версии"},
    };
    for (const auto& c : cases) {
        auto app = bare_app();
        app->update_url = c.url;
        app->update_version = c.version;
        app->start_installer();
        ASSERT_TRUE(app->current_toast);
        EXPECT_EQ(app->current_toast->text, c.toast);
    }
}

TEST(StartInstaller, NeverForTheVersionThatRuns) {
    // The version the build was configured with is the one the program is: offered that, it
    // has nothing to install, even in the auto-install mode.
    EXPECT_EQ(kVersion, PARLOWIND_CONFIGURED_VERSION);
    auto app = bare_app();
    app->auto_install = true;
    HostAppTestAccess::handle_update(*app, UpdateInfo{PARLOWIND_CONFIGURED_VERSION, std::nullopt, "/download/setup"});
    EXPECT_FALSE(app->update_version);
    ASSERT_TRUE(app->current_toast);
    EXPECT_EQ(app->current_toast->text, "Установлена последняя версия");
}

TEST(StartInstaller, RunsTheDownloadWithTheBuiltInKey) {
    parlowind::testing::TempDir tmp;
    parlowind::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    parlowind::testing::SignalingServer server({{"PARLOWIND_ROOT", tmp.path().string()}});
    auto app = bare_app();
    auto [tx, rx] = make_channel<SessionEvent>();
    app->event_sender = std::move(tx);
    app->runtime = std::make_unique<Runtime>(2);
    app->server = server.base_url() + "/";

    // Nothing is offered at this link: the task reports the status, and no toast comes first.
    app->update_url = "/download/setup";
    app->update_version = "0.3.0";
    app->start_installer();
    EXPECT_FALSE(app->current_toast);
    auto event = rx.recv_for(30s);
    ASSERT_EQ(event.status, RecvStatus::Ok);
    ASSERT_TRUE(event.value->get<SessionEvent::Update>());
    EXPECT_EQ(event.value->get<SessionEvent::Update>()->info.error, "HTTP 404 Not Found");

    // The check goes to the same server.
    app->spawn_update_check();
    event = rx.recv_for(30s);
    ASSERT_EQ(event.status, RecvStatus::Ok);
    ASSERT_TRUE(event.value->get<SessionEvent::Update>());
    EXPECT_FALSE(event.value->get<SessionEvent::Update>()->info.error);

    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace parlowind::app
