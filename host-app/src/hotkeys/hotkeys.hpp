#pragma once
// The three system-wide key combinations: Ctrl+Alt+F9 starts or stops the broadcast,
// Ctrl+Alt+F10 pauses or resumes it, Ctrl+Alt+F11 switches the microphones.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace parlowind::hotkeys {

enum class HotkeyAction : uint8_t { ToggleBroadcast = 0, TogglePause = 1, ToggleMicrophones = 2 };

class HotkeyManager;

// The registered set: the manager (dropping it releases the registrations) and the ids of the
// three combinations, kept even for one whose registration failed.
class GlobalHotkeys {
public:
    GlobalHotkeys(std::unique_ptr<HotkeyManager> manager, std::array<uint32_t, 3> ids);
    ~GlobalHotkeys();
    GlobalHotkeys(GlobalHotkeys&&) noexcept;
    GlobalHotkeys& operator=(GlobalHotkeys&&) noexcept;

    HotkeyManager& manager() { return *manager_; }
    const std::array<uint32_t, 3>& ids() const { return ids_; }

private:
    std::unique_ptr<HotkeyManager> manager_;
    std::array<uint32_t, 3> ids_;
};

// None when PARLOWIND_NO_HOTKEYS is "1" or the manager cannot be created (logged).
std::unique_ptr<GlobalHotkeys> register_hotkeys();
// The presses since the last call, in order; never blocks.
std::vector<HotkeyAction> poll_hotkeys(GlobalHotkeys& hotkeys);

}  // namespace parlowind::hotkeys
