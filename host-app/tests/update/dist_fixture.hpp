#pragma once
// A private home, temporary folder and server root with a dist/ folder built by the release
// script from a stand-in program, for the tests of the installer and of the update.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parlowind/testing/test_env.hpp"
#include "test_keys.hpp"
#include "test_support.hpp"

namespace parlowind::app::test {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p);

// Our own child processes whose command line mentions `needle`.
std::vector<pid_t> children_mentioning(const std::string& needle);

// Polls `pred` until it holds or the time runs out.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// Holds the installers' lock of a data folder (as a running installer does) while it lives.
class InstallLock {
public:
    explicit InstallLock(const fs::path& data_home);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    void release();

private:
    int fd_ = -1;
};

class DistFixture : public ::testing::Test {
protected:
    DistFixture();

    fs::path program() const { return work.path() / "parlowind_host"; }
    fs::path tmp() const { return work.path() / "tmp"; }
    fs::path home() const { return work.path() / "home"; }
    fs::path data_home() const { return home() / ".local/share"; }
    fs::path dest() const { return data_home() / "parlowind"; }
    fs::path root() const { return work.path() / "root"; }
    fs::path installer() const { return root() / "dist" / "Parlowind-Setup-0.3.0.run"; }
    fs::path install_log() const { return home() / ".local/state/parlowind/install.log"; }

    // scripts/make-dist.sh with the stand-in program; its standard output.
    std::string make_dist(const std::string& version, const fs::path& key, const fs::path& out,
                          std::vector<std::string> more = {});

    TestKey publisher = TestKey::generate();
    parlowind::testing::TempDir work;
    // The machine's own settings must not steer the test.
    parlowind::testing::ScopedEnv e1{"TMPDIR", tmp().string()}, e2{"HOME", home().string()},
        e3{"XDG_DATA_HOME", std::nullopt}, e4{"XDG_STATE_HOME", std::nullopt}, e5{"PARLOWIND_DOWNLOAD", std::nullopt},
        e6{"PARLOWIND_INSTALLER", std::nullopt}, e7{"http_proxy", std::nullopt}, e8{"HTTP_PROXY", std::nullopt},
        e9{"all_proxy", std::nullopt}, e10{"ALL_PROXY", std::nullopt};
};

}  // namespace parlowind::app::test
