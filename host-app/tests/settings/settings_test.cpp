/*
 * Checks the settings record on its way between memory, JSON text and disk. Parsing and
 * serializing are tested on strings alone, then saving and loading on files in temporary folders,
 * where messages are read from captured standard error. A text that cannot be parsed gives an
 * error from the parser but a default record from the loader. The file tests also look at modes,
 * links and inode numbers, because a save replaces the file by renaming a new one over it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "parlowind/testing/test_env.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;
using parlowind::settings::Settings;
using parlowind::settings::load_settings_from;
using parlowind::settings::parse_settings;
using parlowind::settings::save_settings_to;
using parlowind::settings::serialize_settings;

namespace {

// Follows symbolic links, and gives an empty string when the file cannot be opened.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overwrites in place, so an existing file keeps its mode and inode. The unnamed stream closes at
// the end of its statement, so the text is in the file when this returns.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Captures what spdlog writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

}  // namespace

TEST(SettingsParse, FieldsOfTheRightKindAreRead) {
    struct Case {
        const char* json;
        Settings expected;
    };
    // Each expected record starts from the defaults and sets only what its text names. Whole
    // records are compared, so a field changed by mistake also fails the case.
    Settings fps60;
    fps60.fps = 60;
    Settings gains;
    gains.audio_gains = std::map<std::string, float>{{"mic:a", 1.0f}, {"loopback:b", 0.25f}};
    Settings crop;
    crop.crop = std::array<float, 4>{0.1f, 0.2f, 0.5f, 0.5f};
    Settings big;
    // The largest values the two types hold. The next test shows that one more,
    // 18446744073709551616 for the index, is refused instead of wrapping to 0.
    big.source_index = std::numeric_limits<uint64_t>::max();
    big.bitrate_kbps = std::numeric_limits<uint32_t>::max();
    Settings switches;
    switches.denoise = true;
    switches.aec = false;
    switches.adaptive = true;
    Settings texts;
    texts.server = "10.0.0.5:9000";
    texts.codec = "av1";
    texts.audio_devices = std::vector<std::string>{"loopback:a", "mic:b"};
    texts.start_minimized = true;
    const Case cases[] = {
        {R"({"fps":60})", fps60},
        {" \n {\"fps\":60} \t\n", fps60},                       // white space around the object
        {R"({"fps":60,"theme":{"x":[1,null]}})", fps60},        // unknown key skipped with its value
        {R"({"fps":60,"theme":1,"theme":2})", fps60},           // unknown keys may repeat
        {R"({"Fps":30,"fps":60})", fps60},                      // other case: another key
        {R"({"fps":60,"server":null,"crop":null})", fps60},     // null counts as absent
        {R"({"audio_gains":{"mic:a":1,"loopback:b":0.25}})", gains},
        {R"({"crop":[0.1,0.2,0.5,0.5]})", crop},
        {R"({"source_index":18446744073709551615,"bitrate_kbps":4294967295})", big},
        {R"({"server":"10.0.0.5:9000","codec":"av1","audio_devices":["loopback:a","mic:b"],"start_minimized":true})",
         texts},
        {R"({"denoise":true,"aec":false,"adaptive":true})", switches},
        {R"({})", Settings{}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings(c.json);
        // An assertion, because the value may only be read when parsing succeeded.
        ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error();
        EXPECT_EQ(parsed.value(), c.expected) << c.json;
    }
}

TEST(SettingsParse, WrongKindsDuplicatesAndBadTextFailTheWholeFile) {
    // Blank text is an error, not an empty record. Whole numbers must be written as such, so 60.0
    // fails although its value is 60. Null counts as absent only for a field as a whole: inside a
    // list, a gain map or a crop it is a wrong kind. A crop needs exactly four numbers.
    const char* cases[] = {
        "",
        "   \n",
        R"({"fps":"60"})",
        R"({"fps":60.5})",
        R"({"fps":60.0})",
        R"({"fps":-1})",
        R"({"fps":4294967296})",
        R"({"source_index":18446744073709551616})",
        R"({"adaptive":1})",
        R"({"server":5})",
        R"({"audio_devices":["a",null]})",
        R"({"audio_devices":"a"})",
        R"({"audio_gains":{"a":null}})",
        R"({"audio_gains":{"a":"1"}})",
        R"({"crop":[0.1,0.2,0.5]})",
        R"({"crop":[0.1,0.2,0.5,null]})",
        R"({"crop":[0.1,0.2,0.5,0.5,0.5]})",
        R"({"fps":60} x)",
        R"([1,2])",
        R"({"fps":60,)",
    };
    for (const char* c : cases) EXPECT_FALSE(parse_settings(c).ok()) << c;

    // Neither value wins when a known key repeats, and the message names the key.
    auto dup = parse_settings(R"({"fps":60,"aec":true,"fps":30})");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().find("duplicate field `fps`"), std::string::npos) << dup.error();
}

TEST(SettingsParse, ACropTooLargeForAFloatIsDroppedAndTheRestKept) {
    // 1e39 is valid JSON and fits a double, but a 32-bit float ends near 3.4e38. One such number
    // drops the whole crop, as a rectangle with three good values is of no use.
    auto parsed = parse_settings(R"({"fps":60,"crop":[0.1,0.2,1e39,0.5]})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_FALSE(parsed.value().crop.has_value());
    EXPECT_EQ(parsed.value().fps, 60u);
}

// A hand-edited gain beyond a 32-bit float's range is infinity: that gain counts as not set,
// as a crop value does, and the rest of the file (the other gains too) is kept.
TEST(SettingsParse, GainsTooLargeForAFloatAreDroppedAndTheRestKept) {
    struct Case {
        const char* json;
        std::map<std::string, float> gains;
    };
    // Both signs overflow alike. 3.4e38 is just inside the range and stays, and so does 0, which
    // is a set gain and not a missing one. In the second row the only gain is dropped, which
    // leaves an empty map.
    const Case cases[] = {
        {R"({"fps":60,"audio_gains":{"mic:a":1e39,"mic:b":0.5}})", {{"mic:b", 0.5f}}},
        {R"({"fps":60,"audio_gains":{"mic:a":-1e39}})", {}},
        {R"({"fps":60,"audio_gains":{"mic:a":3.4e38,"mic:b":0}})", {{"mic:a", 3.4e38f}, {"mic:b", 0.0f}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings(c.json);
        ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error();
        EXPECT_EQ(parsed.value().audio_gains, c.gains) << c.json;
        EXPECT_EQ(parsed.value().fps, 60u) << c.json;
        // What is kept is saved as numbers, and that file loads again.
        auto again = parse_settings(serialize_settings(parsed.value()));
        // The parser refuses a null gain, so a kept value that could not be written as a number
        // would fail here.
        ASSERT_TRUE(again.ok()) << c.json << ": " << again.error();
        EXPECT_EQ(again.value(), parsed.value()) << c.json;
    }
}

TEST(SettingsFile, WritesEveryKeyInOrderAndReadsItBack) {
    // Every field but the crop is set, so the text shows both written values and the null of an
    // unset one.
    Settings s;
    s.server = "https://example.org";
    s.resolution = "1080p";
    s.fps = 60;
    s.bitrate_kbps = 12000;
    s.codec = "h264";
    s.adaptive = false;
    s.source_index = 2;
    s.audio_devices = std::vector<std::string>{"loopback:a", "mic:b"};
    // 0.1f is not exactly 0.1; widened to a double it is about 0.10000000149. The text below
    // expects the short form, which must still read back as the same float.
    s.audio_gains = std::map<std::string, float>{{"mic:b", 0.1f}};
    s.denoise = true;
    s.aec = false;
    s.start_minimized = true;
    std::string text = serialize_settings(s);
    // The exact text is fixed: two spaces of indent, this order of keys, and no line feed at the
    // end.
    EXPECT_EQ(text,
              "{\n"
              "  \"server\": \"https://example.org\",\n"
              "  \"resolution\": \"1080p\",\n"
              "  \"fps\": 60,\n"
              "  \"bitrate_kbps\": 12000,\n"
              "  \"codec\": \"h264\",\n"
              "  \"adaptive\": false,\n"
              "  \"source_index\": 2,\n"
              "  \"audio_devices\": [\n"
              "    \"loopback:a\",\n"
              "    \"mic:b\"\n"
              "  ],\n"
              "  \"audio_gains\": {\n"
              "    \"mic:b\": 0.1\n"
              "  },\n"
              "  \"denoise\": true,\n"
              "  \"aec\": false,\n"
              "  \"crop\": null,\n"
              "  \"start_minimized\": true\n"
              "}");
    auto back = parse_settings(text);
    ASSERT_TRUE(back.ok()) << back.error();
    const Settings& b = back.value();
    // Compared field by field, so that a failure names the field that was lost.
    EXPECT_EQ(b.server, s.server);
    EXPECT_EQ(b.resolution, s.resolution);
    EXPECT_EQ(b.fps, s.fps);
    EXPECT_EQ(b.bitrate_kbps, s.bitrate_kbps);
    EXPECT_EQ(b.codec, s.codec);
    EXPECT_EQ(b.adaptive, s.adaptive);
    EXPECT_EQ(b.source_index, s.source_index);
    EXPECT_EQ(b.audio_devices, s.audio_devices);
    EXPECT_EQ(b.audio_gains, s.audio_gains);
    EXPECT_EQ(b.denoise, s.denoise);
    EXPECT_EQ(b.aec, s.aec);
    EXPECT_EQ(b.crop, s.crop);
    EXPECT_EQ(b.start_minimized, s.start_minimized);

    // An empty list is written as empty brackets on one line, which keeps it apart from the null
    // of a field that is not set.
    Settings empty_lists;
    empty_lists.audio_devices = std::vector<std::string>{};
    empty_lists.audio_gains = std::map<std::string, float>{};
    std::string e = serialize_settings(empty_lists);
    EXPECT_NE(e.find("\"audio_devices\": [],"), std::string::npos) << e;
    EXPECT_NE(e.find("\"audio_gains\": {},"), std::string::npos) << e;
    // Position 4 comes after the brace, the line feed and two spaces, so the server is the first
    // key even when it is unset.
    EXPECT_EQ(e.find("\"server\": null"), 4u) << e;
}

TEST(SettingsFile, ANonFiniteValueIsWrittenAsNullAndTheNextLoadFails) {
    // Started before the save and read after the load, as the message checked below comes from
    // loading.
    testing::internal::CaptureStderr();
    parlowind::testing::TempDir dir;
    fs::path path = dir.path() / "Parlowind" / "settings.json";
    Settings s;
    s.audio_gains = std::map<std::string, float>{{"mic:a", std::numeric_limits<float>::quiet_NaN()}};
    save_settings_to(path, s);
    EXPECT_NE(read_file(path).find("\"mic:a\": null"), std::string::npos);
    // The null gain makes the whole file fail, so the loader falls back to a default record.
    EXPECT_EQ(load_settings_from(path), Settings{});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("settings parse failed (" + path.string() + ")"), std::string::npos) << err;
}

TEST(SettingsFile, LoadAndSaveFollowTheConfigFolder) {
    parlowind::testing::TempDir dir;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    fs::path path = dir.path() / "Parlowind" / "settings.json";
    // Must hold before anything is saved: the later steps write through Settings::save, which
    // takes no path.
    ASSERT_EQ(parlowind::settings::settings_path(), path);

    // This capture covers four quiet steps: a load without a file, a save, a load of what was
    // saved, and a load of text that is not UTF-8.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Settings::load(), Settings{});  // no file yet: no message
    Settings s;
    s.fps = 120;
    Settings::save(s);  // creates the folder
    EXPECT_EQ(Settings::load(), s);
    // Nothing but the file is left in the folder (the temporary file was renamed).
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(read_file(path).back(), '}');  // no line feed after the closing brace

    // The byte 0xFF never occurs in UTF-8. The value is also a string where a number belongs, yet
    // no parse message may appear.
    write_file(path, std::string("{\"fps\":\"\xff\"}"));  // not UTF-8: ignored silently
    EXPECT_EQ(Settings::load(), Settings{});
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("settings"), std::string::npos) << quiet;

    testing::internal::CaptureStderr();
    // A blank file, unlike a missing one, is a failed parse and is logged.
    write_file(path, "   ");
    EXPECT_EQ(Settings::load(), Settings{});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("settings parse failed"), std::string::npos);

    // A save that cannot write keeps the old file whole and logs the failure.
    write_file(path, "{\"fps\":30}");
    // Without write permission on the folder no temporary file can be made in it, while the old
    // file can still be read.
    fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    testing::internal::CaptureStderr();
    Settings::save(s);
    std::string failed = testing::internal::GetCapturedStderr();
    // Put back before the checks, so the folder can be written again whatever their result.
    fs::permissions(path.parent_path(), fs::perms::owner_all);
    if (::geteuid() != 0) {  // root writes anyway
        EXPECT_NE(failed.find("settings save failed (" + path.string() + ")"), std::string::npos) << failed;
        EXPECT_EQ(read_file(path), "{\"fps\":30}");
    }

    unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Copied, because the pointer from getenv may no longer be valid once the variable is removed.
    std::string saved_home = home != nullptr ? home : "";
    unsetenv("HOME");
    // With neither XDG_CONFIG_HOME nor HOME there is no folder to derive a path from. Loading then
    // gives the defaults.
    EXPECT_FALSE(parlowind::settings::settings_path().has_value());
    EXPECT_EQ(Settings::load(), Settings{});
    Settings::save(s);  // nowhere to write: nothing happens
    if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
}

namespace {

// With follow set to false this describes the link itself instead of the file it names. A path
// that is not there fails the expectation, but the caller goes on.
struct stat stat_of(const fs::path& p, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Counts direct entries only. A symbolic link is one entry, even when its target does not exist,
// and a missing folder throws.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

// The file is replaced safely (a temporary file renamed over it), but as the user keeps it:
// a symbolic link stays a link and the file it names gets the content, the file's mode stays,
// and a read-only file is not replaced (the save fails with its warning).
TEST(SettingsFile, ReplacingKeepsLinksAndModesAndRefusesAReadOnlyFile) {
    parlowind::testing::TempDir dir;
    const fs::path folder = dir.path() / "Parlowind";
    const fs::path path = folder / "settings.json";
    const fs::path dotfiles = dir.path() / "dotfiles";
    const fs::path real = dotfiles / "parlowind.json";
    Settings s;
    s.fps = 60;
    const std::string text = serialize_settings(s);
    struct Case {
        const char* name;
        bool link;           // settings.json is a link to dotfiles/parlowind.json
        bool relative_link;  // ... given relative to its folder
        bool exists;         // the file (or the link's target) is there before the save
        mode_t mode;         // its mode before the save
        bool written;        // the save replaces the content
        // Permission bits after the save: a file made by the save gets 0600, an existing one keeps
        // its own.
        mode_t mode_after;
    };
    // A rename needs write permission on the folder, not on the file it replaces. The system would
    // therefore let a 0444 file be replaced, and the refusal has to come from the save itself.
    const Case cases[] = {
        {"new file", false, false, false, 0, true, 0600},
        {"own mode kept", false, false, true, 0644, true, 0644},
        {"group-writable kept", false, false, true, 0664, true, 0664},
        {"read-only refused", false, false, true, 0444, false, 0444},
        {"link to a file", true, false, true, 0640, true, 0640},
        {"relative link", true, true, true, 0600, true, 0600},
        {"link to a file not yet made", true, false, false, 0, true, 0600},
        {"link to a read-only file", true, false, true, 0444, false, 0444},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders start empty for each case. Removing a folder that holds a link removes the
        // link, not the file it names.
        fs::remove_all(folder);
        fs::remove_all(dotfiles);
        fs::create_directories(folder);
        fs::create_directories(dotfiles);
        // Where the content lives: the link's target, or settings.json itself.
        const fs::path file = c.link ? real : path;
        // A relative target is resolved from the folder of the link, so it leads out of Parlowind
        // and into dotfiles.
        if (c.link) fs::create_symlink(c.relative_link ? fs::path("../dotfiles/parlowind.json") : real, path);
        if (c.exists) {
            write_file(file, "{\"fps\":30}");
            // The mode is set after writing, since a 0444 file could not be opened for writing by
            // an ordinary user. Unlike a mode given at creation, chmod is not narrowed by the
            // umask.
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        }
        testing::internal::CaptureStderr();
        // Saved through settings.json in every case, so following the link is up to the save.
        save_settings_to(path, s);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(file), c.written ? text : "{\"fps\":30}");
        // The mask keeps the permission bits and drops the file type, which st_mode also holds.
        EXPECT_EQ(stat_of(file).st_mode & 07777, c.mode_after);
        EXPECT_EQ(S_ISLNK(stat_of(path, false).st_mode), c.link);
        if (c.written) EXPECT_EQ(err.find("settings save failed"), std::string::npos) << err;
        else EXPECT_NE(err.find("settings save failed (" + path.string() + "): Permission denied"), std::string::npos) << err;
        // No temporary file is left beside the file.
        EXPECT_EQ(entries_in(folder), 1u);
        // A temporary file may also be made next to the link's target, so that folder is counted
        // too. It holds the target if that was there before or was made by the save, and nothing
        // in the cases without a link.
        EXPECT_EQ(entries_in(dotfiles), c.link && (c.exists || c.written) ? 1u : 0u);
    }
}

// An unchanged record is not written again (the host saves every few seconds): the file is
// left as it is, not replaced by a new one with the same bytes.
TEST(SettingsFile, AnUnchangedRecordLeavesTheFileAlone) {
    parlowind::testing::TempDir dir;
    const fs::path path = dir.path() / "Parlowind" / "settings.json";
    Settings s;
    s.fps = 60;
    save_settings_to(path, s);
    // The inode number tells whether this is still the same file, even when the bytes are equal.
    const ino_t first = stat_of(path).st_ino;
    save_settings_to(path, s);
    EXPECT_EQ(stat_of(path).st_ino, first);  // a rename would have brought a new file
    s.fps = 30;
    save_settings_to(path, s);
    // The replacement is made while the old file still exists, so the two cannot share a number.
    EXPECT_NE(stat_of(path).st_ino, first);
    EXPECT_EQ(load_settings_from(path), s);
}
