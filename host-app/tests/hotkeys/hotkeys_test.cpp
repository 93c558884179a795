// The global hotkeys against a private X server, pressed with xdotool.

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hotkeys/hotkey_manager.hpp"
#include "hotkeys/hotkeys.hpp"
#include "parlowind/testing/child_process.hpp"
#include "xvfb.hpp"

using namespace parlowind::hotkeys;
using namespace std::chrono_literals;

namespace {

bool run(std::vector<std::string> argv) {
    parlowind::testing::ChildProcess p(std::move(argv));
    auto rc = p.wait_exit(30s);
    return rc && *rc == 0;
}

// Presses keys and collects actions until `count` have arrived or the time runs out.
std::vector<HotkeyAction> press_and_collect(GlobalHotkeys& hk, const std::vector<std::string>& keys, std::size_t count) {
    std::vector<std::string> argv{"xdotool", "key", "--delay", "50"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    EXPECT_TRUE(run(argv));
    std::vector<HotkeyAction> got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (auto a : poll_hotkeys(hk)) got.push_back(a);
        std::this_thread::sleep_for(20ms);
    }
    return got;
}

// Collects actions for a while (for tests that expect a fixed number of them).
std::vector<HotkeyAction> collect_for(GlobalHotkeys& hk, std::chrono::milliseconds how_long) {
    std::vector<HotkeyAction> got;
    auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
        for (auto a : poll_hotkeys(hk)) got.push_back(a);
        std::this_thread::sleep_for(20ms);
    }
    return got;
}

// On the X server's default keymap Ctrl+Alt+F-keys switch to a text console; the tests of what
// the hotkeys do run on a keymap with those server actions taken off, as a user frees them.
class HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PARLOWIND_NO_HOTKEYS");
        ASSERT_TRUE(run({"setxkbmap", "-display", xvfb.display(), "-option", "srvrkeys:none"}));
    }
    parlowind::media::test::Xvfb xvfb;
};

}  // namespace

TEST(HotkeysDefaultKeymap, CombinationsTheServerTakesAreReportedAsFailedRegistrations) {
    parlowind::media::test::Xvfb xvfb;  // its default keymap: Ctrl+Alt+F9..F11 switch consoles
    unsetenv("PARLOWIND_NO_HOTKEYS");
    ::testing::internal::CaptureStderr();
    auto hk = register_hotkeys();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hk);  // the set is kept, holding no working combination
    for (const char* key : {"F9", "F10", "F11"}) {
        std::string line = fmt::format("global hotkey registration failed: Ctrl+Alt+{}: the key is taken by the X "
                                       "server (XF86Switch_VT_{})",
                                       key, key + 1);
        EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
    }
    EXPECT_NE(err.find("setxkbmap -option srvrkeys:none"), std::string::npos) << err;
    // Freed as the message says, the next start gets them.
    ASSERT_TRUE(run({"setxkbmap", "-display", xvfb.display(), "-option", "srvrkeys:none"}));
    ::testing::internal::CaptureStderr();
    auto freed = register_hotkeys();
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(freed);
    EXPECT_EQ(err.find("registration failed"), std::string::npos) << err;
    auto got = press_and_collect(*freed, {"ctrl+alt+F10"}, 1);
    EXPECT_EQ(got, std::vector<HotkeyAction>{HotkeyAction::TogglePause});
}

// A held combination is one press: neither the server's auto-repeat nor presses with no release
// between them make more actions.
TEST_F(HotkeysTest, AHeldCombinationActsOnce) {
    auto hk = register_hotkeys();
    ASSERT_TRUE(hk);
    EXPECT_TRUE(run({"xdotool", "keydown", "ctrl+alt+F9", "sleep", "1.5", "keyup", "F9", "keyup", "ctrl+alt"}));
    EXPECT_EQ(collect_for(*hk, 1s), std::vector<HotkeyAction>{HotkeyAction::ToggleBroadcast});
    EXPECT_TRUE(run({"xdotool", "keydown", "ctrl+alt+F10", "keydown", "F10", "keydown", "F10", "keyup", "F10", "keyup",
                     "ctrl+alt"}));
    EXPECT_EQ(collect_for(*hk, 1s), std::vector<HotkeyAction>{HotkeyAction::TogglePause});
    // Released and pressed again: a new press.
    auto got = press_and_collect(*hk, {"ctrl+alt+F10", "ctrl+alt+F10"}, 2);
    EXPECT_EQ(got, (std::vector<HotkeyAction>{HotkeyAction::TogglePause, HotkeyAction::TogglePause}));
}

TEST_F(HotkeysTest, PressesBecomeActionsInOrderReleasesDoNot) {
    auto hk = register_hotkeys();
    ASSERT_TRUE(hk);
    EXPECT_TRUE(poll_hotkeys(*hk).empty());  // nothing pressed yet
    auto got = press_and_collect(*hk, {"ctrl+alt+F9", "ctrl+alt+F10", "ctrl+alt+F11", "ctrl+alt+F9"}, 4);
    EXPECT_EQ(got, (std::vector<HotkeyAction>{HotkeyAction::ToggleBroadcast, HotkeyAction::TogglePause,
                                              HotkeyAction::ToggleMicrophones, HotkeyAction::ToggleBroadcast}));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(poll_hotkeys(*hk).empty());  // the releases gave nothing
    // Without the modifiers, or with Shift added, the keys are not ours.
    EXPECT_TRUE(run({"xdotool", "key", "F9", "ctrl+F9", "ctrl+alt+shift+F9"}));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(poll_hotkeys(*hk).empty());
}

TEST_F(HotkeysTest, WorkWhileCapsLockIsOn) {
    auto hk = register_hotkeys();
    ASSERT_TRUE(hk);
    ASSERT_TRUE(run({"xdotool", "key", "Caps_Lock"}));
    auto got = press_and_collect(*hk, {"ctrl+alt+F11"}, 1);
    EXPECT_EQ(got, std::vector<HotkeyAction>{HotkeyAction::ToggleMicrophones});
    ASSERT_TRUE(run({"xdotool", "key", "Caps_Lock"}));
}

TEST_F(HotkeysTest, ACombinationHeldElsewhereIsLoggedAndTheOthersWork) {
    auto other = create_hotkey_manager();  // another program's grab
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_FALSE((*other)->register_ctrl_alt(FunctionKey::F10).error.has_value());
    ::testing::internal::CaptureStderr();
    auto hk = register_hotkeys();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hk);
    EXPECT_NE(err.find("global hotkey registration failed: Ctrl+Alt+F10"), std::string::npos) << err;
    EXPECT_EQ(err.find("F9"), std::string::npos) << err;
    auto got = press_and_collect(*hk, {"ctrl+alt+F10", "ctrl+alt+F9", "ctrl+alt+F11"}, 2);
    EXPECT_EQ(got, (std::vector<HotkeyAction>{HotkeyAction::ToggleBroadcast, HotkeyAction::ToggleMicrophones}));
}

TEST_F(HotkeysTest, SwitchedOffByTheEnvironmentOnlyWithExactlyOne) {
    setenv("PARLOWIND_NO_HOTKEYS", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(register_hotkeys());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    setenv("PARLOWIND_NO_HOTKEYS", "true", 1);
    EXPECT_TRUE(register_hotkeys());
    unsetenv("PARLOWIND_NO_HOTKEYS");
}

TEST(HotkeysNoDisplay, NoServerMeansNoHotkeysAndAWarning) {
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    setenv("DISPLAY", ":4093", 1);  // nothing listens there
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(register_hotkeys());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("global hotkeys unavailable: "), std::string::npos);
    if (saved.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", saved.c_str(), 1);
}
