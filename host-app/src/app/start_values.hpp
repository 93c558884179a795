#pragma once
// Where each start value of the host comes from: its environment variable, else the settings
// file, else the built-in default. Pure functions over an environment lookup, so the rules
// can be checked case by case.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/host_app.hpp"
#include "audio/audio_types.hpp"
#include "parlowind/version.hpp"
#include "settings/settings.hpp"

namespace parlowind::app {

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:8095";
inline constexpr std::string_view kDefaultPin = "7351";
inline constexpr std::string_view kVersion = kProgramVersion;

// Looks a variable up; none when it is unset or not valid UTF-8.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env process_env();

// Digits 0-9 with one optional leading "+", nothing else; none on overflow past `max`.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max = UINT64_MAX);
// The variable's value is exactly "1".
bool env_is_one(const Env& env, std::string_view name);

// Base URL of the signaling server: trimmed, no trailing "/", always with a scheme.
std::string normalize_server_url(std::string_view text);
// The numbers of a comma-separated list; pieces that do not parse are skipped.
std::vector<float> parse_crop_list(std::string_view text);

std::string start_server(const Env& env, const settings::Settings& s);
std::optional<uint64_t> start_exit_after(const Env& env);
std::unordered_set<std::string> start_selection(const Env& env, const settings::Settings& s,
                                                const std::vector<audio::AudioDevice>& devices,
                                                const std::function<std::vector<std::string>()>& default_devices);
std::size_t start_source_index(const Env& env, const settings::Settings& s, std::size_t source_count);
ResolutionPreset start_resolution(const settings::Settings& s);
uint32_t start_fps(const Env& env, const settings::Settings& s);
uint32_t start_bitrate_mbps(const Env& env, const settings::Settings& s);
bool start_adaptive(const Env& env, const settings::Settings& s);
bool start_av1(const Env& env, const settings::Settings& s);
// "1" in the variable forces on; anything else leaves it to the settings, else off.
bool start_forced_on(const Env& env, std::string_view name, std::optional<bool> saved);
std::optional<CropRect> start_crop(const Env& env, const settings::Settings& s);
DrawerTab start_drawer(const Env& env);
bool start_minimized_value(const std::vector<std::string>& args, const settings::Settings& s);
// With PARLOWIND_AUTOSTART: the PIN when exactly four ASCII digits, the resolution for a width.
std::optional<std::string> autostart_pin(const Env& env);
std::optional<ResolutionPreset> autostart_resolution(const Env& env);

}  // namespace parlowind::app
