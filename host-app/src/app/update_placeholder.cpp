// Stand-ins for the update actions until the update module lands its own (it replaces this
// file): no update is looked for, and an install is refused with the toast for a missing link.

#include "app/host_app.hpp"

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
}

void HostApp::spawn_update_check() {}

}  // namespace parlowind::app
