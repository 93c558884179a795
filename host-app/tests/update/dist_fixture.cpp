/*
 * Sets the scene for tests that run the real installer: private folders, a signed 0.3.0 release
 * made by the release script, a lock held as another installer would hold it, and a search of
 * /proc for child processes. The constructor writes the key file and the program before it calls
 * make_dist, which hands both to the script. A script that fails is recorded as a test failure,
 * and its output is still returned.
 */
#include "dist_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace parlowind::app::test {

using namespace std::chrono_literals;
using parlowind::testing::ChildProcess;

std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<pid_t> children_mentioning(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = text_of(entry.path() / "stat");
        auto close = stat.rfind(')');
        // A process that ended after the folder was listed reads as empty text and is passed over
        // here.
        if (close == std::string::npos) continue;
        // The name in parentheses may itself hold spaces and parentheses, so fields are read after
        // the last ')': "42 (a) b) S 7" gives state S and parent 7.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid()) continue;
        std::string cmdline = text_of(entry.path() / "cmdline");
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

InstallLock::InstallLock(const fs::path& data_home) {
    fs::create_directories(data_home);
    // With O_CLOEXEC a program started by the test does not keep the descriptor, which would hold
    // the lock even after release().
    fd_ = ::open((data_home / ".parlowind-install.lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take the installers' lock");
}

InstallLock::~InstallLock() { release(); }

void InstallLock::release() {
    if (fd_ >= 0) ::close(fd_);
    // Lets the destructor call release() again without closing a descriptor number that may by
    // then belong to something else.
    fd_ = -1;
}

DistFixture::DistFixture() {
    fs::create_directories(tmp());
    fs::create_directories(home());
    fs::create_directories(root() / "dist");
    publisher.write_private(work.path() / "publisher.pem");
    // The program the downloads carry: any real executable does for the installer's work,
    // and one that runs until it is told to stop shows the closing of a running copy.
    fs::copy_file("/bin/sleep", program());
    make_dist("0.3.0", work.path() / "publisher.pem", root() / "dist");
}

std::string DistFixture::make_dist(const std::string& version, const fs::path& key, const fs::path& out,
                                   std::vector<std::string> more) {
    std::vector<std::string> argv{(parlowind::testing::source_root() / "scripts/make-dist.sh").string(), "--key",
                                  key.string(), "--version", version, "--out", out.string()};
    // Arguments given in `more` replace the default program instead of adding to it.
    if (more.empty()) more = {"--program", program().string()};
    argv.insert(argv.end(), more.begin(), more.end());
    ChildProcess script(argv);
    EXPECT_EQ(script.wait_exit(120s), 0) << script.stderr_text();
    return script.stdout_text();
}

}  // namespace parlowind::app::test
