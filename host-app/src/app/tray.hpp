#pragma once
// The notification-area icon with its menu. It lives on a GTK thread of its own; a menu
// click only puts the item's id into a process-wide queue, which the frame loop drains.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace parlowind::app {

struct TrayMenuItem {
    std::string id;
    std::string text;
};

// Which step of building the tray failed (each has its own warning).
enum class TrayStage { Image, Menu, Icon };

struct TrayError {
    TrayStage stage;
    std::string message;
};

class TrayIcon {
public:
    ~TrayIcon();  // leaves the notification area and ends the GTK thread
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    struct Impl;
    explicit TrayIcon(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// rgba: width x height, tight rows. Returns the icon or the step that failed.
std::variant<std::unique_ptr<TrayIcon>, TrayError> create_tray_icon(const std::string& id, const std::string& tooltip,
                                                                     const std::vector<uint8_t>& rgba, int width,
                                                                     int height, const std::vector<TrayMenuItem>& menu);

// The process-wide queue of menu clicks.
void push_tray_menu_event(std::string id);
std::vector<std::string> take_tray_menu_events();

}  // namespace parlowind::app
