/*
 * Turns raw text from environment variables, command-line arguments and saved settings into typed
 * start values. Environment text comes through the passed-in Env lookup, so only process_env
 * touches the real environment. Where both a variable and a setting exist, text that does not
 * parse is usually treated like an unset variable and the next source decides. The small parsers
 * at the top report failure as an empty optional, which is what makes that fall-through work.
 * Nothing here keeps state, so the functions can be called in any order.
 */
#include "app/start_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "settings/utf8.hpp"

namespace parlowind::app {
namespace {

// A fixed set of ASCII characters keeps trimming independent of the locale, and avoids
// std::isspace, which is undefined for negative char values such as UTF-8 bytes where char is
// signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must not outlive it. Text of nothing but
// whitespace becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A whole piece as a 32-bit float, independent of the locale: decimal or exponent form,
// "inf" and "nan" included, one optional leading "+".
std::optional<float> parse_float(std::string_view piece) {
    // std::from_chars does not accept a leading "+", so one is dropped here. "+-1", "++1" and a
    // lone "+" keep theirs and are then rejected.
    if (piece.size() > 1 && piece.front() == '+' && piece[1] != '-' && piece[1] != '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    const char* end = piece.data() + piece.size();
    float v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), end, v);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a float: round it the way a cast does (to inf or 0).
        double d = 0;
        // On a range error from_chars leaves v untouched, so the text is read again as a double.
        // "1e39" fits a double and becomes inf, "1e-60" becomes 0, and "1e400" exceeds even a
        // double and gives none.
        auto [dptr, dec] = std::from_chars(piece.data(), end, d);
        if (dptr != end) return std::nullopt;
        if (dec == std::errc::result_out_of_range) return std::nullopt;
        return static_cast<float>(d);
    }
    // Stopping before the end means trailing characters, so "12px" is rejected instead of read as
    // 12.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

}  // namespace

Env process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary copy.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying so that value never passes max or wraps. With max 255 and
        // value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is
        // refused. Needs max to be at least 9, or max - digit could wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool env_is_one(const Env& env, std::string_view name) {
    auto v = env(name);
    return v && *v == "1";
}

std::string normalize_server_url(std::string_view text) {
    std::string_view t = trim(text);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.empty()) return std::string(kDefaultServer);
    if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
    return "http://" + std::string(t);
}

// Skipped pieces leave no gap: "1,x,3" returns two numbers, so later values move forward and
// callers must check the count. Infinities and NaN are kept here.
std::vector<float> parse_crop_list(std::string_view text) {
    std::vector<float> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto v = parse_float(trim(piece))) out.push_back(*v);
        // Checked after the piece is handled, so the text behind the last comma, or a text without
        // commas, is still parsed.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// The chosen text is returned as it stands. Trimming and adding a scheme are left to
// normalize_server_url.
std::string start_server(const Env& env, const settings::Settings& s) {
    if (auto v = env("PARLOWIND_SERVER")) return *v;
    if (s.server) return *s.server;
    return std::string(kDefaultServer);
}

// There is no saved counterpart: an unset variable and an unreadable one both give none.
std::optional<uint64_t> start_exit_after(const Env& env) {
    auto v = env("PARLOWIND_EXIT_AFTER");
    if (!v) return std::nullopt;
    return parse_unsigned_decimal(*v);
}

// The first source that applies decides alone; sources are not merged. The order is the
// all-devices variable, the saved list, the default devices, then the first system device.
std::unordered_set<std::string> start_selection(const Env& env, const settings::Settings& s,
                                                const std::vector<audio::AudioDevice>& devices,
                                                const std::function<std::vector<std::string>()>& default_devices) {
    std::unordered_set<std::string> selected;
    if (env_is_one(env, "PARLOWIND_AUDIO_ALL")) {
        for (const auto& d : devices) selected.insert(d.id);
        return selected;
    }
    // A saved list is final even if it is empty or none of its devices are present any more, so
    // the result can be empty. Ids that are not in the current device list are dropped.
    if (s.audio_devices) {
        for (const auto& id : *s.audio_devices) {
            bool listed = std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
            if (listed) selected.insert(id);
        }
        return selected;
    }
    // Called only when nothing above decided, so the lookup is skipped in the other cases.
    auto defaults = default_devices();
    if (!defaults.empty()) {
        selected.insert(defaults.begin(), defaults.end());
        return selected;
    }
    for (const auto& d : devices) {
        if (d.kind == audio::AudioDeviceKind::System) {
            selected.insert(d.id);
            break;
        }
    }
    return selected;
}

std::size_t start_source_index(const Env& env, const settings::Settings& s, std::size_t source_count) {
    std::optional<uint64_t> index;
    if (auto v = env("PARLOWIND_SOURCE_INDEX")) index = parse_unsigned_decimal(*v);
    if (!index) index = s.source_index;
    uint64_t i = index.value_or(0);
    // Must come before the clamp, because source_count - 1 would wrap for zero. Otherwise a stale
    // index lands on the last source: 7 with three sources gives 2.
    if (source_count == 0) return 0;
    return static_cast<std::size_t>(std::min<uint64_t>(i, source_count - 1));
}

// Names must match exactly; an absent or unknown one gives 720p.
ResolutionPreset start_resolution(const settings::Settings& s) {
    if (s.resolution) {
        if (*s.resolution == "4K") return ResolutionPreset::R4K;
        if (*s.resolution == "1440p") return ResolutionPreset::R1440p;
        if (*s.resolution == "1080p") return ResolutionPreset::R1080p;
    }
    return ResolutionPreset::R720p;
}

// A number above UINT32_MAX counts as unreadable and leaves the choice to the settings. No range
// limit is applied to either source.
uint32_t start_fps(const Env& env, const settings::Settings& s) {
    if (auto v = env("PARLOWIND_FPS")) {
        if (auto n = parse_unsigned_decimal(*v, UINT32_MAX)) return static_cast<uint32_t>(*n);
    }
    return s.fps.value_or(30);
}

uint32_t start_bitrate_mbps(const Env& env, const settings::Settings& s) {
    std::optional<uint32_t> kbps;
    if (auto v = env("PARLOWIND_BITRATE")) {
        if (auto n = parse_unsigned_decimal(*v, UINT32_MAX)) kbps = static_cast<uint32_t>(*n);
    }
    if (!kbps) kbps = s.bitrate_kbps;
    // Whole-number division drops the remainder: 12999 kbps becomes 12. The clamp then lifts 3000
    // kbps from 3 to 5 and lowers 80000 kbps from 80 to 50.
    uint32_t mbps = kbps ? *kbps / 1000 : 5;
    return std::clamp<uint32_t>(mbps, 5, 50);
}

// Only "0" and "1" override the settings; "true", for example, is ignored.
bool start_adaptive(const Env& env, const settings::Settings& s) {
    if (auto v = env("PARLOWIND_ADAPTIVE")) {
        if (*v == "0") return false;
        if (*v == "1") return true;
    }
    return s.adaptive.value_or(true);
}

// The variable accepts two spellings of each codec, the saved value only lowercase "av1". Without
// a match the answer is false.
bool start_av1(const Env& env, const settings::Settings& s) {
    if (auto v = env("PARLOWIND_CODEC")) {
        if (*v == "h264" || *v == "H264") return false;
        if (*v == "av1" || *v == "AV1") return true;
    }
    return s.codec && *s.codec == "av1";
}

bool start_forced_on(const Env& env, std::string_view name, std::optional<bool> saved) {
    if (env_is_one(env, name)) return true;
    return saved.value_or(false);
}

std::optional<CropRect> start_crop(const Env& env, const settings::Settings& s) {
    // A capture area with a value that is not a finite number (say "inf", or 1e39, which is
    // too large for a 32-bit float) counts as not given.
    auto finite = [](const auto& values) {
        return std::all_of(values.begin(), values.end(), [](float f) { return std::isfinite(f); });
    };
    if (auto v = env("PARLOWIND_CROP")) {
        auto numbers = parse_crop_list(*v);
        // Exactly four numbers must remain after parsing. "0,0,x,1" leaves three, so the saved
        // area is tried instead.
        if (numbers.size() == 4 && finite(numbers)) return CropRect{numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    if (s.crop && finite(*s.crop)) return CropRect{(*s.crop)[0], (*s.crop)[1], (*s.crop)[2], (*s.crop)[3]};
    return std::nullopt;
}

DrawerTab start_drawer(const Env& env) {
    auto v = env("PARLOWIND_DRAWER");
    if (v && (*v == "settings" || *v == "Settings")) return DrawerTab::Settings;
    if (v && (*v == "chat" || *v == "Chat")) return DrawerTab::Chat;
    return DrawerTab::Closed;
}

// The argument can only switch this on; without it the saved value decides, else false.
bool start_minimized_value(const std::vector<std::string>& args, const settings::Settings& s) {
    if (std::find(args.begin(), args.end(), "--minimized") != args.end()) return true;
    return s.start_minimized.value_or(false);
}

// Kept as text, so "0042" does not lose its leading zeros.
std::optional<std::string> autostart_pin(const Env& env) {
    auto v = env("PARLOWIND_PIN");
    if (!v || v->size() != 4) return std::nullopt;
    if (!std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return v;
}

std::optional<ResolutionPreset> autostart_resolution(const Env& env) {
    auto v = env("PARLOWIND_MAX_WIDTH");
    if (!v) return std::nullopt;
    auto w = parse_unsigned_decimal(*v, UINT32_MAX);
    if (!w) return std::nullopt;
    // Checked from the widest down, so a width takes the largest preset it reaches: 3000 gives
    // 1440p and 1000 gives 720p. An unreadable width gives none, not 720p.
    if (*w >= 3840) return ResolutionPreset::R4K;
    if (*w >= 2560) return ResolutionPreset::R1440p;
    if (*w >= 1920) return ResolutionPreset::R1080p;
    return ResolutionPreset::R720p;
}

}  // namespace parlowind::app
