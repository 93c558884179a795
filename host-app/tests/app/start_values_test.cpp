/*
 * Pins how start values are chosen from environment variables, saved settings and built-in
 * defaults, and how status values are escaped. Most tests hand a fake environment and a Settings
 * object to a start function and compare the result. A variable that cannot be used generally
 * gives way to the saved value, and a missing saved value to the default. The parsers for numbers
 * and crop lists are also tested alone, because the start values depend on which texts they
 * refuse.
 */
#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/start_values.hpp"
#include "app/status_text.hpp"

using namespace parlowind;
using namespace parlowind::app;

namespace {

// Builds an Env from a fixed map, so the tests neither read nor alter the variables of the
// process. The lambda owns the map and can outlive this call. A name that is not in the map gives
// nullopt, which is different from a variable set to an empty string.
Env env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

audio::AudioDevice dev(std::string id, audio::AudioDeviceKind kind) { return {std::move(id), "label", kind}; }

}  // namespace

TEST(StartValues, NormalizeServerUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"  10.0.0.5:9000///  ", "http://10.0.0.5:9000"},
        {"https://10.0.0.5/", "https://10.0.0.5"},
        {"http://host:8095", "http://host:8095"},
        {"///", "http://127.0.0.1:8095"},
        {"", "http://127.0.0.1:8095"},
        {" \t ", "http://127.0.0.1:8095"},
        {"HTTP://10.0.0.5", "http://HTTP://10.0.0.5"},
        {"example.org/base/", "http://example.org/base"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_server_url(in), out) << "[" << in << "]";
}

TEST(StartValues, ParseCropList) {
    EXPECT_EQ(parse_crop_list("0.1, 0.2 ,0.5,0.5"), (std::vector<float>{0.1f, 0.2f, 0.5f, 0.5f}));
    // An entry that is not a number is dropped and leaves no gap, so three values come back and a
    // caller can notice the loss by counting.
    EXPECT_EQ(parse_crop_list("0.1,x,0.5,0.5"), (std::vector<float>{0.1f, 0.5f, 0.5f}));
    EXPECT_EQ(parse_crop_list("1,2,3,4,5").size(), 5u);
    EXPECT_EQ(parse_crop_list("+1.5,-2,1e-1,.5"), (std::vector<float>{1.5f, -2.0f, 0.1f, 0.5f}));
    // An entry has to be a number as a whole: "0x10", "1 2" and the empty ones are dropped, not
    // read up to the first odd character.
    EXPECT_EQ(parse_crop_list("0x10,1 2,,").size(), 0u);
    // Values out of float range still count as entries: 1e39 is above the largest float, about
    // 3.4e38, and becomes infinity, while 1e-50 becomes zero. Refusing non-finite numbers is left
    // to start_crop.
    auto odd = parse_crop_list("inf,nan,1e39,1e-50");
    ASSERT_EQ(odd.size(), 4u);
    EXPECT_TRUE(std::isinf(odd[0]));
    EXPECT_TRUE(std::isnan(odd[1]));
    EXPECT_TRUE(std::isinf(odd[2]));
    EXPECT_EQ(odd[3], 0.0f);
}

TEST(StartValues, UnsignedDecimals) {
    EXPECT_EQ(parse_unsigned_decimal("42"), 42u);
    EXPECT_EQ(parse_unsigned_decimal("+42"), 42u);
    EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
    // One leading plus is the only extra allowed. 18446744073709551616 is 2^64, one more than
    // fits, and is refused instead of wrapping round to 0.
    for (const char* bad : {"", "+", "-1", " 1", "1 ", "++1", "1.0", "18446744073709551616", "0x1"})
        EXPECT_FALSE(parse_unsigned_decimal(bad).has_value()) << bad;
    // The second argument is the largest value accepted, and it is itself still valid.
    EXPECT_EQ(parse_unsigned_decimal("4294967295", UINT32_MAX), 4294967295u);
    EXPECT_FALSE(parse_unsigned_decimal("4294967296", UINT32_MAX).has_value());
}

TEST(StartValues, EnvironmentThenSettingsThenDefault) {
    settings::Settings none;
    settings::Settings saved;
    saved.server = "saved:1";
    saved.fps = 60;
    saved.bitrate_kbps = 20000;
    saved.adaptive = false;
    saved.codec = "av1";
    saved.denoise = true;
    saved.aec = false;
    saved.source_index = 1;
    saved.resolution = "1440p";
    saved.crop = std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f};
    saved.start_minimized = true;

    // server
    EXPECT_EQ(start_server(env_of({}), none), "http://127.0.0.1:8095");
    EXPECT_EQ(start_server(env_of({}), saved), "saved:1");
    EXPECT_EQ(start_server(env_of({{"PARLOWIND_SERVER", ""}}), saved), "");  // set, even empty, wins
    // fps
    EXPECT_EQ(start_fps(env_of({}), none), 30u);
    EXPECT_EQ(start_fps(env_of({}), saved), 60u);
    EXPECT_EQ(start_fps(env_of({{"PARLOWIND_FPS", "7"}}), saved), 7u);  // taken as it is
    EXPECT_EQ(start_fps(env_of({{"PARLOWIND_FPS", "x"}}), saved), 60u);
    // bitrate
    const std::tuple<const char*, settings::Settings*, uint32_t> bitrates[] = {
        {"999", &none, 5}, {"72000", &none, 50}, {"12345", &none, 12}, {"fast", &saved, 20}, {nullptr, &none, 5},
        {nullptr, &saved, 20}, {"+30000", &saved, 30},
    };
    for (const auto& [value, s, mbps] : bitrates) {
        Env e = value ? env_of({{"PARLOWIND_BITRATE", value}}) : env_of({});
        EXPECT_EQ(start_bitrate_mbps(e, *s), mbps) << (value ? value : "(unset)");
    }
    // adaptive
    EXPECT_TRUE(start_adaptive(env_of({}), none));
    EXPECT_FALSE(start_adaptive(env_of({}), saved));
    EXPECT_FALSE(start_adaptive(env_of({{"PARLOWIND_ADAPTIVE", "yes"}}), saved));
    // The variable wins both ways: "1" turns adaptive on over a saved false, and "0" turns it off
    // although the default is on.
    EXPECT_TRUE(start_adaptive(env_of({{"PARLOWIND_ADAPTIVE", "1"}}), saved));
    EXPECT_FALSE(start_adaptive(env_of({{"PARLOWIND_ADAPTIVE", "0"}}), none));
    // codec
    EXPECT_FALSE(start_av1(env_of({}), none));
    EXPECT_TRUE(start_av1(env_of({}), saved));
    EXPECT_FALSE(start_av1(env_of({{"PARLOWIND_CODEC", "H264"}}), saved));
    EXPECT_TRUE(start_av1(env_of({{"PARLOWIND_CODEC", "AV1"}}), none));
    EXPECT_TRUE(start_av1(env_of({{"PARLOWIND_CODEC", "Av1"}}), saved));  // not one of the four: settings
    settings::Settings upper;
    upper.codec = "AV1";
    EXPECT_FALSE(start_av1(env_of({}), upper));  // only exactly "av1" in the file
    // denoise / aec
    EXPECT_TRUE(start_forced_on(env_of({}), "PARLOWIND_DENOISE", saved.denoise));
    // These switches can be forced on but not off: "0" leaves a saved true standing. The result is
    // on if the variable is "1" or the saved value is true, and off if neither is there.
    EXPECT_TRUE(start_forced_on(env_of({{"PARLOWIND_DENOISE", "0"}}), "PARLOWIND_DENOISE", saved.denoise));
    EXPECT_FALSE(start_forced_on(env_of({}), "PARLOWIND_AEC", saved.aec));
    EXPECT_TRUE(start_forced_on(env_of({{"PARLOWIND_AEC", "1"}}), "PARLOWIND_AEC", saved.aec));
    EXPECT_FALSE(start_forced_on(env_of({}), "PARLOWIND_AEC", std::nullopt));
    // source index
    EXPECT_EQ(start_source_index(env_of({{"PARLOWIND_SOURCE_INDEX", "99"}}), none, 3), 2u);
    EXPECT_EQ(start_source_index(env_of({}), saved, 3), 1u);
    EXPECT_EQ(start_source_index(env_of({{"PARLOWIND_SOURCE_INDEX", "-1"}}), saved, 3), 1u);
    // With no sources the result is 0; there is no last index to cut to, and 0 - 1 would wrap
    // round in unsigned arithmetic.
    EXPECT_EQ(start_source_index(env_of({{"PARLOWIND_SOURCE_INDEX", "2"}}), none, 0), 0u);
    // resolution (no variable of its own)
    EXPECT_EQ(start_resolution(saved), ResolutionPreset::R1440p);
    EXPECT_EQ(start_resolution(none), ResolutionPreset::R720p);
    settings::Settings odd;
    // A saved name that is not recognised gives the same 720p as no saved name.
    odd.resolution = "4k";
    EXPECT_EQ(start_resolution(odd), ResolutionPreset::R720p);
    // exit timer
    EXPECT_EQ(start_exit_after(env_of({{"PARLOWIND_EXIT_AFTER", "+10"}})), 10u);
    EXPECT_FALSE(start_exit_after(env_of({{"PARLOWIND_EXIT_AFTER", "10s"}})).has_value());
    // drawer
    EXPECT_EQ(start_drawer(env_of({{"PARLOWIND_DRAWER", "Chat"}})), DrawerTab::Chat);
    EXPECT_EQ(start_drawer(env_of({{"PARLOWIND_DRAWER", "settings"}})), DrawerTab::Settings);
    // Only some spellings are matched; an unknown one leaves the drawer closed.
    EXPECT_EQ(start_drawer(env_of({{"PARLOWIND_DRAWER", "SETTINGS"}})), DrawerTab::Closed);
    // start minimised
    EXPECT_TRUE(start_minimized_value({"-x", "--minimized"}, none));
    EXPECT_TRUE(start_minimized_value({}, saved));
    EXPECT_FALSE(start_minimized_value({"--minimized=1"}, none));
}

// A crop is taken whole or not at all. The "x" row leaves three numbers after parsing and the next
// row has five, so both fall back to the saved crop; infinity and NaN are refused even when the
// count is four. The saved crop has to be finite too, otherwise there is no crop.
TEST(StartValues, CropComesOnlyFromFourFiniteNumbers) {
    settings::Settings saved;
    saved.crop = std::array<float, 4>{0.5f, 0.5f, 0.25f, 0.25f};
    CropRect from_file{0.5f, 0.5f, 0.25f, 0.25f};
    EXPECT_EQ(start_crop(env_of({{"PARLOWIND_CROP", "0.1, 0.2 ,0.5,0.5"}}), saved), (CropRect{0.1f, 0.2f, 0.5f, 0.5f}));
    EXPECT_EQ(start_crop(env_of({{"PARLOWIND_CROP", "0.1,x,0.5,0.5"}}), saved), from_file);
    EXPECT_EQ(start_crop(env_of({{"PARLOWIND_CROP", "0.1,0.1,0.5,0.5,0.5"}}), saved), from_file);
    EXPECT_EQ(start_crop(env_of({{"PARLOWIND_CROP", "0.1,inf,0.5,0.5"}}), saved), from_file);
    EXPECT_EQ(start_crop(env_of({{"PARLOWIND_CROP", "nan,0,0.5,0.5"}}), settings::Settings{}), std::nullopt);
    EXPECT_EQ(start_crop(env_of({{"PARLOWIND_CROP", "0,0,1e39,1"}}), settings::Settings{}), std::nullopt);
    EXPECT_EQ(start_crop(env_of({{"PARLOWIND_CROP", "2,-1,9,9"}}), saved), (CropRect{2, -1, 9, 9}));  // no range check
    settings::Settings bad_file;
    bad_file.crop = std::array<float, 4>{0, 0, INFINITY, 1};
    EXPECT_EQ(start_crop(env_of({}), bad_file), std::nullopt);
}

// The order of choice is: all devices if the variable asks for it, then the saved list, then the
// system defaults, then the first system device. A saved list is cut down to the devices present,
// so "mic:gone" drops out.
TEST(StartValues, AudioSelection) {
    std::vector<audio::AudioDevice> devices{dev("loopback:a", audio::AudioDeviceKind::System),
                                            dev("loopback:b", audio::AudioDeviceKind::System),
                                            dev("mic:c", audio::AudioDeviceKind::Microphone)};
    auto no_defaults = [] { return std::vector<std::string>{}; };
    auto defaults_b = [] { return std::vector<std::string>{"loopback:b"}; };
    using Set = std::unordered_set<std::string>;
    settings::Settings none;
    settings::Settings unplugged;
    unplugged.audio_devices = std::vector<std::string>{"mic:gone"};
    settings::Settings some;
    some.audio_devices = std::vector<std::string>{"mic:c", "mic:gone"};

    EXPECT_EQ(start_selection(env_of({{"PARLOWIND_AUDIO_ALL", "1"}}), some, devices, defaults_b),
              (Set{"loopback:a", "loopback:b", "mic:c"}));
    EXPECT_EQ(start_selection(env_of({}), some, devices, defaults_b), (Set{"mic:c"}));
    EXPECT_EQ(start_selection(env_of({}), unplugged, devices, defaults_b), Set{});  // defaults not used
    EXPECT_EQ(start_selection(env_of({}), none, devices, defaults_b), (Set{"loopback:b"}));
    // Without defaults the first loopback device is taken. A microphone is not chosen in this way,
    // so the list with only a microphone below gives an empty set.
    EXPECT_EQ(start_selection(env_of({}), none, devices, no_defaults), (Set{"loopback:a"}));
    std::vector<audio::AudioDevice> mics{dev("mic:c", audio::AudioDeviceKind::Microphone)};
    EXPECT_EQ(start_selection(env_of({}), none, mics, no_defaults), Set{});
}

TEST(StartValues, AutostartPinAndWidth) {
    // The PIN stays a string, which keeps the leading zero.
    EXPECT_EQ(autostart_pin(env_of({{"PARLOWIND_PIN", "0123"}})), "0123");
    // Exactly four ASCII digits are needed. The last entry holds four full-width digits, which
    // take three bytes each in UTF-8.
    for (const char* bad : {"12a4", "123", "12345", "１２３４"}) EXPECT_FALSE(autostart_pin(env_of({{"PARLOWIND_PIN", bad}}))) << bad;
    // A width is rounded down to the largest preset it reaches: 3839 falls one short of 4K and
    // gives 1440p, and anything under 1920 gives 720p.
    const std::pair<const char*, ResolutionPreset> widths[] = {
        {"3840", ResolutionPreset::R4K}, {"5000", ResolutionPreset::R4K},  {"2560", ResolutionPreset::R1440p},
        {"3839", ResolutionPreset::R1440p}, {"1920", ResolutionPreset::R1080p}, {"1919", ResolutionPreset::R720p},
        {"0", ResolutionPreset::R720p},
    };
    for (const auto& [w, r] : widths) EXPECT_EQ(autostart_resolution(env_of({{"PARLOWIND_MAX_WIDTH", w}})), r) << w;
    EXPECT_FALSE(autostart_resolution(env_of({{"PARLOWIND_MAX_WIDTH", "wide"}})).has_value());
}

TEST(StatusText, ControlCharactersCannotForgeLines) {
    // A raw line feed would put "LIVE=0" on a line of its own. The backslash is doubled so that a
    // typed "\n" cannot be mistaken for an escaped line feed. U+0085, U+2028 and U+2029 are
    // matched as whole UTF-8 sequences: the Cyrillic word contains the byte 0x80 as well and has
    // to pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"hello", "hello"},
        {"привет", "привет"},
        {"a\nLIVE=0", "a\\nLIVE=0"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {"bell\x07", "bell\\x07"},
        {"del\x7f", "del\\x7f"},
        {"next\xC2\x85line", "next\\u0085line"},
        {"sep\xE2\x80\xA8x\xE2\x80\xA9", "sep\\u2028x\\u2029"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_status_value(in), out) << in;
}
