#pragma once
// Start at login, hidden in the tray: one desktop entry in the user's XDG autostart folder
// ($XDG_CONFIG_HOME/autostart/parlowind.desktop) that runs this program with --minimized.
// The entry alone holds the state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace parlowind::settings {

// On: writes the entry (replacing whatever was there). Off: removes it when it is ours to
// remove (an entry that is not a desktop entry is left alone); nothing there is a success.
// The error is the system's text with its code.
Result<void> set_autostart(bool on);
// True when the entry exists and reads as a desktop entry.
bool autostart_enabled();

// Where the entry lives; none when no config folder is known.
std::optional<std::filesystem::path> autostart_entry_path();
// One argument of an Exec line, quoted by the desktop-entry rules.
std::string desktop_exec_quote(std::string_view argument);
// The entry's text for a program at `program`.
std::string autostart_entry_text(const std::string& program);

}  // namespace parlowind::settings
