/*
 * Reads and writes the user's settings as one JSON object. Loading checks that the bytes are
 * UTF-8, parses them, then takes over the known keys one by one with strict type checks; failures
 * inside the parser travel as exceptions and become an error result at its edge, which the loader
 * turns into an empty record. Saving builds the complete text first and hands it to the atomic
 * writer. Absent fields are written as null and null reads as absent, so they survive a round
 * trip.
 */
#include "settings/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "settings/atomic_file.hpp"
#include "settings/utf8.hpp"

namespace parlowind::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Keys outside this list are skipped without an error, so a file with unknown settings still
// loads. A new field needs its name here, a branch in read_field and a line in serialize_settings;
// without the name here its value would be ignored on load.
const char* kKeys[] = {"server",     "resolution",  "fps",      "bitrate_kbps", "codec",
                       "adaptive",   "source_index", "audio_devices", "audio_gains", "denoise",
                       "aec",        "crop",         "start_minimized"};

auto logger() { return log_target("parlowind_host::settings"); }

// Carries the reader's message out of nested helpers and through the JSON parser's callback;
// parse_settings catches it, so callers get a Result instead.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a value of the wrong kind is named in the reader's message.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

[[noreturn]] void wrong(const char* key, const json& v, const char* expected) {
    throw ParseError(fmt::format("invalid type for `{}`: {}, expected {}", key, describe(v), expected));
}

std::string get_text(const char* key, const json& v) {
    if (!v.is_string()) wrong(key, v, "a string");
    return v.get<std::string>();
}

bool get_bool(const char* key, const json& v) {
    if (!v.is_boolean()) wrong(key, v, "a boolean");
    return v.get<bool>();
}

// JSON integers without a minus sign arrive as unsigned: 60 passes, -5 gets the value error
// further down, and 60.0 is a float and gets the type error. 4294967296 is refused against the u32
// limit, so the casts in read_field cannot truncate.
uint64_t get_unsigned(const char* key, const json& v, uint64_t max, const char* expected) {
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n > max) throw ParseError(fmt::format("invalid value for `{}`: integer `{}`, expected {}", key, n, expected));
        return n;
    }
    if (v.is_number_integer()) {  // negative
        throw ParseError(fmt::format("invalid value for `{}`: integer `{}`, expected {}", key, v.get<int64_t>(), expected));
    }
    wrong(key, v, expected);
}

// Whole numbers are accepted too, so 1 reads as 1.0. The result may be non-finite; callers have to
// test it.
float get_float(const char* key, const json& v) {
    if (!v.is_number()) wrong(key, v, "f32");
    return static_cast<float>(v.get<double>());
}

// Only a null directly under the key is excused: a null inside audio_devices, audio_gains or crop
// fails the type check of its element, and the whole parse with it.
void read_field(Settings& s, const std::string& key, const json& v) {
    if (v.is_null()) return;  // null counts as absent
    if (key == "server") s.server = get_text("server", v);
    else if (key == "resolution") s.resolution = get_text("resolution", v);
    else if (key == "fps") s.fps = static_cast<uint32_t>(get_unsigned("fps", v, std::numeric_limits<uint32_t>::max(), "u32"));
    else if (key == "bitrate_kbps")
        s.bitrate_kbps = static_cast<uint32_t>(
            get_unsigned("bitrate_kbps", v, std::numeric_limits<uint32_t>::max(), "u32"));
    else if (key == "codec") s.codec = get_text("codec", v);
    else if (key == "adaptive") s.adaptive = get_bool("adaptive", v);
    else if (key == "source_index")
        s.source_index = get_unsigned("source_index", v, std::numeric_limits<uint64_t>::max(), "u64");
    else if (key == "audio_devices") {
        if (!v.is_array()) wrong("audio_devices", v, "a sequence");
        std::vector<std::string> ids;
        for (const json& e : v) ids.push_back(get_text("audio_devices", e));
        s.audio_devices = std::move(ids);
    } else if (key == "audio_gains") {
        if (!v.is_object()) wrong("audio_gains", v, "a map");
        std::map<std::string, float> gains;
        for (auto it = v.begin(); it != v.end(); ++it) {
            float gain = get_float("audio_gains", it.value());
            // As with the capture area: a number too large for a 32-bit float would be infinity,
            // which the mixer cannot use and the next save cannot write; that device's gain
            // counts as not set, and the rest of the file still counts.
            if (std::isfinite(gain)) gains[it.key()] = gain;
        }
        // If each gain was dropped, the field is still present as an empty map, which is not the
        // same as absent.
        s.audio_gains = std::move(gains);
    } else if (key == "crop") {
        if (!v.is_array()) wrong("crop", v, "an array of 4 numbers");
        if (v.size() != 4)
            throw ParseError(fmt::format("invalid length {} for `crop`, expected an array of 4 numbers", v.size()));
        std::array<float, 4> crop{};
        // The loop goes on after a non-finite number, so a wrong type later in the array is still
        // reported.
        bool finite = true;
        for (std::size_t i = 0; i < 4; ++i) {
            crop[i] = get_float("crop", v[i]);
            finite = finite && std::isfinite(crop[i]);
        }
        // A number too large for a 32-bit float would reach the capture as infinity: such a
        // capture area counts as not set, and the rest of the file still counts.
        if (finite) s.crop = crop;
    } else if (key == "denoise") s.denoise = get_bool("denoise", v);
    else if (key == "aec") s.aec = get_bool("aec", v);
    else if (key == "start_minimized") s.start_minimized = get_bool("start_minimized", v);
}

// The shortest decimal that reads back as the same 32-bit float, as a JSON number.
ordered_json float_json(float f) {
    if (!std::isfinite(f)) return nullptr;
    // 0.1f prints as "0.1", reads back as the double 0.1 and is saved as 0.1; widening the float
    // directly would put 0.10000000149011612 in the file.
    std::string text = fmt::format("{}", f);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

}  // namespace

// All or nothing: one failing field discards those already read. The json type keeps its keys
// sorted, so with several bad fields the alphabetically first is reported, a bad codec before a
// bad fps, wherever they stand in the text.
Result<Settings> parse_settings(std::string_view text) {
    std::set<std::string> seen;
    try {
        // Repeats have to be caught during parsing, since the finished object holds one value per
        // key. Depth 1 is the top-level object; a device id repeated inside audio_gains sits at
        // depth 2 and is not checked.
        json::parser_callback_t dup_check = [&seen](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::key && depth == 1) {
                std::string key = parsed.get<std::string>();
                bool known = false;
                for (const char* k : kKeys) known = known || key == k;
                if (known && !seen.insert(key).second) throw ParseError(fmt::format("duplicate field `{}`", key));
            }
            return true;
        };
        json doc = json::parse(text.begin(), text.end(), dup_check);
        if (!doc.is_object()) return make_error(fmt::format("invalid type: {}, expected struct Settings", describe(doc)));
        Settings s;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            bool known = false;
            for (const char* k : kKeys) known = known || it.key() == k;
            if (known) read_field(s, it.key(), it.value());
        }
        return s;
    } catch (const ParseError& e) {
        return make_error(e.what());
    } catch (const json::exception& e) {
        // Malformed JSON, empty input included, ends here with the library's own message.
        return make_error(e.what());
    }
}

// An ordered_json keeps insertion order, so the order of the statements below is the order of keys
// in the file. Each field is written even when absent, so the set of keys is the same in each
// save.
std::string serialize_settings(const Settings& s) {
    ordered_json o = ordered_json::object();
    auto put = [&o](const char* key, const auto& field) {
        if (field) o[key] = *field;
        else o[key] = nullptr;
    };
    put("server", s.server);
    put("resolution", s.resolution);
    put("fps", s.fps);
    put("bitrate_kbps", s.bitrate_kbps);
    put("codec", s.codec);
    put("adaptive", s.adaptive);
    put("source_index", s.source_index);
    if (s.audio_devices) o["audio_devices"] = ordered_json(*s.audio_devices);
    else o["audio_devices"] = nullptr;
    // The floats here and in crop do not go through put, which would widen them to double and save
    // stray digits.
    if (s.audio_gains) {
        ordered_json g = ordered_json::object();
        for (const auto& [id, gain] : *s.audio_gains) g[id] = float_json(gain);
        o["audio_gains"] = std::move(g);
    } else {
        o["audio_gains"] = nullptr;
    }
    put("denoise", s.denoise);
    put("aec", s.aec);
    if (s.crop) {
        ordered_json c = ordered_json::array();
        for (float f : *s.crop) c.push_back(float_json(f));
        o["crop"] = std::move(c);
    } else {
        o["crop"] = nullptr;
    }
    put("start_minimized", s.start_minimized);
    // Invalid UTF-8 in a text (a device id from the sound server, say) is replaced rather than
    // failing the whole save.
    return o.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<fs::path> settings_path() {
    // Relative values are to be ignored, by the XDG rules.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg) / "Parlowind" / "settings.json";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return fs::path(home) / ".config" / "Parlowind" / "settings.json";
    return std::nullopt;
}

Settings load_settings_from(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, as before the first save, gives an empty record without a log
    // line, and so does invalid UTF-8 further down. A parse failure is the case that is logged.
    if (!in) return {};
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return {};
    std::string text = buf.str();
    if (!is_valid_utf8(text)) return {};
    auto parsed = parse_settings(text);
    if (!parsed) {
        logger()->warn("settings parse failed ({}): {}", path.string(), parsed.error());
        return {};
    }
    return std::move(parsed).value();
}

void save_settings_to(const fs::path& path, const Settings& settings) {
    std::error_code ignored;
    // An error here is not handled on the spot: without the folder the write below fails as well,
    // and that failure is logged.
    fs::create_directories(path.parent_path(), ignored);
    std::string text;
    try {
        text = serialize_settings(settings);
    } catch (const std::exception& e) {
        logger()->warn("settings serialize failed: {}", e.what());
        return;
    }
    if (auto written = write_file_atomically(path, text, 0600); !written)
        logger()->warn("settings save failed ({}): {}", path.string(), written.error());
}

Settings Settings::load() {
    auto path = settings_path();
    if (!path) return {};
    return load_settings_from(*path);
}

void Settings::save(const Settings& settings) {
    auto path = settings_path();
    // With no configuration folder known, nothing is saved and nothing is logged.
    if (!path) return;
    save_settings_to(*path, settings);
}

}  // namespace parlowind::settings
