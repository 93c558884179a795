/*
 * Switches starting at login on and off in a temporary configuration folder and reads back the
 * desktop entry that results. XDG_CONFIG_HOME is pointed at that folder before any call that looks
 * for the entry, and removed again at the end. The quoting of the program path is checked alone
 * first, then used to build the Exec line expected in the file.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "parlowind/testing/test_env.hpp"
#include "settings/autostart.hpp"

namespace fs = std::filesystem;
using namespace parlowind::settings;

namespace {

// Returns the exact bytes. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules) {
    struct Case {
        const char* path;
        const char* quoted;
    };
    // The right column is raw text, so its backslashes stand for themselves. One backslash in the
    // path becomes four, a dollar sign gets two before it, a percent sign is doubled, and a line
    // feed becomes a backslash and the letter n.
    const Case cases[] = {
        {"/opt/parlowind/parlowind_host", R"("/opt/parlowind/parlowind_host")"},
        {"/home/a b/parlowind_host", R"("/home/a b/parlowind_host")"},
        {"/x/100%/p", R"("/x/100%%/p")"},
        {"/x/$HOME/`p`", R"("/x/\\$HOME/\\`p\\`")"},
        {"/x/a\"b", R"("/x/a\\"b")"},
        {"/x/a\\b", R"("/x/a\\\\b")"},
        {"/x/a\nb", R"("/x/a\nb")"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.path), c.quoted) << c.path;
}

TEST(Autostart, OnOffAndOffAgain) {
    parlowind::testing::TempDir dir;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    fs::path entry = dir.path() / "autostart" / "parlowind.desktop";
    ASSERT_EQ(autostart_entry_path(), entry);

    EXPECT_FALSE(autostart_enabled());
    EXPECT_TRUE(set_autostart(false).ok());  // nothing there: success, nothing changes
    EXPECT_FALSE(fs::exists(entry));

    ASSERT_TRUE(set_autostart(true).ok());  // the folder is created
    ASSERT_TRUE(set_autostart(true).ok());  // twice: still one entry
    EXPECT_TRUE(autostart_enabled());
    std::string text = read_file(entry);
    // The running program is this test binary, so its own path is what the Exec line must name.
    std::string program = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text.find("Exec=" + desktop_exec_quote(program) + " --minimized\n"), std::string::npos) << text;
    // Searching backwards from position 0 can only match at the very start, so this means "begins
    // with".
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry.parent_path())) ++files;
    EXPECT_EQ(files, 1u);

    ASSERT_TRUE(set_autostart(false).ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostart_enabled());
    EXPECT_TRUE(set_autostart(false).ok());

    // Something there that is not a desktop entry: reads as off, is left alone when switching
    // off, and is replaced when switching on.
    std::ofstream(entry) << "not an entry\n";
    EXPECT_FALSE(autostart_enabled());
    EXPECT_TRUE(set_autostart(false).ok());
    EXPECT_EQ(read_file(entry), "not an entry\n");
    ASSERT_TRUE(set_autostart(true).ok());
    EXPECT_TRUE(autostart_enabled());
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, AnUnwritableFolderReportsTheSystemError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    parlowind::testing::TempDir dir;
    fs::create_directories(dir.path() / "autostart");
    // Without write permission on the folder no file can be created in it, though it can still be
    // listed and entered.
    fs::permissions(dir.path() / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto r = set_autostart(true);
    // Permissions and environment are put back before the assertions, since a failed ASSERT leaves
    // the test at once.
    fs::permissions(dir.path() / "autostart", fs::perms::owner_all);
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_FALSE(r.ok());
    // On Linux, error 13 is EACCES, permission denied.
    EXPECT_NE(r.error().find("(os error 13)"), std::string::npos) << r.error();
}
