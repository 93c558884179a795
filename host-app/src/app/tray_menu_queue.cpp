/*
 * Passes tray menu ids between threads: a push appends under the one mutex, and a take moves the
 * whole backlog out in push order and clears it under the same lock.
 */
#include <deque>
#include <mutex>

#include "app/tray.hpp"

namespace parlowind::app {
namespace {

std::mutex& queue_mutex() {
    static std::mutex m;
    return m;
}

std::deque<std::string>& queue() {
    static std::deque<std::string> q;
    return q;
}

}  // namespace

void push_tray_menu_event(std::string id) {
    std::lock_guard lock(queue_mutex());
    queue().push_back(std::move(id));
}

std::vector<std::string> take_tray_menu_events() {
    std::lock_guard lock(queue_mutex());
    std::vector<std::string> out(std::make_move_iterator(queue().begin()), std::make_move_iterator(queue().end()));
    queue().clear();
    return out;
}

}  // namespace parlowind::app
