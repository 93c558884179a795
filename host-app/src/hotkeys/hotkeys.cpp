/*
 * Registers Ctrl+Alt with F9, F10 and F11 and turns their presses into actions. The position in
 * the id array joins the two halves: registration stores the ids in slots 0, 1 and 2, and polling
 * compares event ids with those same slots.
 */
#include "hotkeys/hotkeys.hpp"

#include <cstdlib>
#include <cstring>

#include "common/logging.hpp"
#include "hotkeys/hotkey_manager.hpp"

namespace parlowind::hotkeys {

GlobalHotkeys::GlobalHotkeys(std::unique_ptr<HotkeyManager> manager, std::array<uint32_t, 3> ids)
    : manager_(std::move(manager)), ids_(ids) {}
// Defaulted here, not in the header, because deleting the manager through unique_ptr needs the
// complete HotkeyManager type.
GlobalHotkeys::~GlobalHotkeys() = default;
GlobalHotkeys::GlobalHotkeys(GlobalHotkeys&&) noexcept = default;
GlobalHotkeys& GlobalHotkeys::operator=(GlobalHotkeys&&) noexcept = default;

std::unique_ptr<GlobalHotkeys> register_hotkeys() {
    if (const char* off = std::getenv("PARLOWIND_NO_HOTKEYS"); off != nullptr && std::strcmp(off, "1") == 0)
        return nullptr;
    auto log = log_target("parlowind_host::hotkeys");
    auto manager = create_hotkey_manager();
    if (!manager) {
        log->warn("global hotkeys unavailable: {}", manager.error());
        return nullptr;
    }
    std::array<uint32_t, 3> ids{};
    const FunctionKey keys[3] = {FunctionKey::F9, FunctionKey::F10, FunctionKey::F11};
    for (std::size_t i = 0; i < 3; ++i) {
        auto reg = (*manager)->register_ctrl_alt(keys[i]);
        // Stored before the error is looked at: a refused combination keeps its slot, and the
        // other two still work.
        ids[i] = reg.id;
        if (reg.error) log->warn("global hotkey registration failed: {}", *reg.error);
    }
    return std::make_unique<GlobalHotkeys>(std::move(manager).value(), ids);
}

std::vector<HotkeyAction> poll_hotkeys(GlobalHotkeys& hotkeys) {
    std::vector<HotkeyAction> actions;
    for (const HotkeyEvent& e : hotkeys.manager().take_events()) {
        // Releases are dropped, so holding and letting go of a combination gives no second action.
        if (!e.pressed) continue;
        const auto& ids = hotkeys.ids();
        if (e.id == ids[0]) actions.push_back(HotkeyAction::ToggleBroadcast);
        else if (e.id == ids[1]) actions.push_back(HotkeyAction::TogglePause);
        else if (e.id == ids[2]) actions.push_back(HotkeyAction::ToggleMicrophones);
    }
    return actions;
}

}  // namespace parlowind::hotkeys
