#pragma once
// The system's hotkey facility as the hotkeys module sees it: register a combination, read
// the presses and releases that arrived. On this system: X11 key grabs on the root window
// from a connection of our own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace parlowind::hotkeys {

enum class FunctionKey : uint8_t { F9, F10, F11 };

struct HotkeyEvent {
    uint32_t id = 0;
    bool pressed = false;
};

class HotkeyManager {
public:
    virtual ~HotkeyManager() = default;
    // Ctrl+Alt+key: its id whether or not the registration worked, and the error when it did not.
    struct Registration {
        uint32_t id = 0;
        std::optional<std::string> error;
    };
    virtual Registration register_ctrl_alt(FunctionKey key) = 0;
    // Everything queued, without blocking.
    virtual std::vector<HotkeyEvent> take_events() = 0;
};

Result<std::unique_ptr<HotkeyManager>> create_hotkey_manager();

}  // namespace parlowind::hotkeys
