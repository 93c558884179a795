#pragma once
// The host's remembered choices: one JSON file per user, read once at start-up and written
// whole. Every field is optional; the caller decides what a missing one means.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace parlowind::settings {

struct Settings {
    std::optional<std::string> server;
    std::optional<std::string> resolution;
    std::optional<uint32_t> fps;
    std::optional<uint32_t> bitrate_kbps;
    std::optional<std::string> codec;
    std::optional<bool> adaptive;
    std::optional<uint64_t> source_index;
    std::optional<std::vector<std::string>> audio_devices;
    std::optional<std::map<std::string, float>> audio_gains;
    std::optional<bool> denoise;
    std::optional<bool> aec;
    std::optional<std::array<float, 4>> crop;
    std::optional<bool> start_minimized;

    bool operator==(const Settings&) const = default;

    // Never fails: an unusable file gives a record with every field absent.
    static Settings load();
    // Failures are logged and otherwise ignored.
    static void save(const Settings& settings);
};

// $XDG_CONFIG_HOME/Parlowind/settings.json, else ~/.config/Parlowind/settings.json; none
// when neither folder is known.
std::optional<std::filesystem::path> settings_path();

// The file's text as a record; the error is the reader's message.
Result<Settings> parse_settings(std::string_view text);
// Pretty-printed, keys in the record's order, no line feed at the end.
std::string serialize_settings(const Settings& settings);

// Load and save against an explicit path (what load/save do with settings_path()).
Settings load_settings_from(const std::filesystem::path& path);
void save_settings_to(const std::filesystem::path& path, const Settings& settings);

}  // namespace parlowind::settings
