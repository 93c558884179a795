// The window's two update actions: the check and the installer start run as tasks on the
// runtime and answer through the event channel.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/host_app.hpp"
#include "app/runtime.hpp"
#include "app/start_values.hpp"
#include "app/update.hpp"

namespace parlowind::app {

void HostApp::start_installer() {
    if (!update_url) {
        toast("Нет ссылки на установщик");
        return;
    }
    if (!update_version) {
        toast("Нет данных о версии");
        return;
    }
    if (!runtime) return;
    // No toast here: the task's event tells how it went.
    boost::asio::co_spawn(runtime->executor(),
                          download_and_run_installer(normalize_server_url(server), *update_url, *update_version,
                                                     event_sender),
                          boost::asio::detached);
}

void HostApp::spawn_update_check() {
    if (!runtime) return;
    boost::asio::co_spawn(runtime->executor(), check_for_update(normalize_server_url(server), event_sender),
                          boost::asio::detached);
}

}  // namespace parlowind::app
