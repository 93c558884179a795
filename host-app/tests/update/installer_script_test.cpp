// The release script and the installer it writes, run as a user would run them, under a
// private home.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "dist_fixture.hpp"

// Passed to posix_spawn below, so the installer sees the private HOME and TMPDIR that the fixture
// has set.
extern char** environ;

namespace parlowind::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlowind::testing::ChildProcess;
using parlowind::testing::ProcessOptions;
using test::text_of;
using test::wait_until;

enum class Streams { PipeNobodyReads, OutputsClosed, AllClosed };

// Runs `argv` to its end with the given standard streams; its exit status, 128 + the signal
// that ended it, or -1 when it did not end in time (it is killed then).
int run_with_streams(const std::vector<std::string>& args, Streams streams) {
    int pipe_fds[2];
    // The flag closes both original ends in the child at exec, while the copies that dup2 puts on
    // 1 and 2 do not carry it and stay open. As the read end is closed here too, a write by the
    // child raises SIGPIPE, or fails with EPIPE where that signal is ignored.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    ::close(pipe_fds[0]);  // nobody will ever read

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Whatever this process does with SIGPIPE, the installer starts with the default.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    // The signal set above counts only with this flag; without it, a SIGPIPE ignored in this
    // process would stay ignored across exec.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    switch (streams) {
        case Streams::PipeNobodyReads:
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
            break;
        case Streams::AllClosed:
            // Closes the input, then falls through so that 1 and 2 are closed as well.
            posix_spawn_file_actions_addclose(&actions, 0);
            [[fallthrough]];
        case Streams::OutputsClosed:
            posix_spawn_file_actions_addclose(&actions, 1);
            posix_spawn_file_actions_addclose(&actions, 2);
            break;
    }
    std::vector<char*> argv;
    // The pointers lead into `args`, which outlives the spawn call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (err != 0) return -1;

    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs. The call that returns the pid also reaps
    // the child and fills `status`, so none may follow it; wait_until stops at the first true.
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 90s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test gets a fixture object of its own, and with it a new key, a new home and a newly built
// release, so nothing installed by one test is there for the next.
class InstallerScript : public test::DistFixture {
protected:
    // Runs the installer to its end; its standard output.
    std::string run_installer(std::vector<std::string> args, ProcessOptions options = {}, const fs::path& file = {}) {
        // `file` names a copy of the installer kept elsewhere; left empty, the one in dist/ runs.
        args.insert(args.begin(), (file.empty() ? installer() : file).string());
        ChildProcess setup(args, std::move(options));
        EXPECT_EQ(setup.wait_exit(90s), 0) << setup.stdout_text() << setup.stderr_text();
        return setup.stdout_text();
    }

    // The program is in place as the installer puts it, and nothing sits inside it twice.
    void expect_installed(const std::string& what) {
        EXPECT_EQ(text_of(dest() / "VERSION"), "0.3.0\n") << what;
        EXPECT_EQ(test::read_file(dest() / "parlowind_host"), test::read_file(program())) << what;
        EXPECT_FALSE(fs::exists(dest() / "parlowind")) << what;
        // canonical() throws when a path does not lead to a file, so a missing or dangling command
        // link fails the test too.
        EXPECT_EQ(fs::canonical(home() / ".local/bin/parlowind_host"), fs::canonical(dest() / "parlowind_host")) << what;
        EXPECT_NE(text_of(install_log()).find("Parlowind 0.3.0 установлен"), std::string::npos) << what;
    }

    // Takes away the program, the command link, the lock and the log together, so that
    // expect_installed cannot pass on what an earlier run left. A folder that is not there yet is
    // no error.
    void forget_installation() {
        fs::remove_all(home() / ".local");
    }
};

TEST_F(InstallerScript, InstallsAndLogsWhateverItsStandardStreamsAre) {
    const struct {
        const char* name;
        Streams streams;
    } cases[] = {
        {"output and errors into a pipe nobody reads", Streams::PipeNobodyReads},
        {"output and errors closed", Streams::OutputsClosed},
        {"no standard streams at all", Streams::AllClosed},
    };
    for (const auto& c : cases) {
        forget_installation();
        EXPECT_EQ(run_with_streams({installer().string(), "--unattended", "--close-running"}, c.streams), 0) << c.name;
        expect_installed(c.name);
    }
}

TEST_F(InstallerScript, TwoInstallersTakeTurns) {
    {
        // One that finds the lock taken says so and waits for it.
        test::InstallLock lock(data_home());
        ChildProcess second({installer().string(), "--unattended"});
        // This line shows that the installer has got as far as the lock. Without it, the next
        // check could pass merely because the installer was slow to start.
        ASSERT_TRUE(second.wait_for_line("Жду окончания другой установки", 60s)) << second.stdout_text();
        EXPECT_FALSE(fs::exists(dest()));
        lock.release();
        EXPECT_EQ(second.wait_exit(90s), 0) << second.stdout_text() << second.stderr_text();
        expect_installed("after the wait");
    }
    // Several at once, over an existing copy and over none: each installs whole, in turn.
    for (bool over_existing : {true, false}) {
        // The first pass needs the copy installed by the block above, so the order true, then
        // false matters.
        if (!over_existing) forget_installation();
        std::vector<std::unique_ptr<ChildProcess>> setups;
        for (int i = 0; i < 4; ++i) {
            setups.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{installer().string(), "--unattended"}));
        }
        // The last in turn also waits for the work of the other three, hence the longer limit.
        for (auto& s : setups) EXPECT_EQ(s->wait_exit(120s), 0) << s->stdout_text() << s->stderr_text();
        expect_installed(over_existing ? "four over a copy" : "four over none");
        EXPECT_EQ(std::distance(fs::directory_iterator(data_home()), fs::directory_iterator()), 3)
            << "only the program, the menu entry and the lock";
    }
}

TEST_F(InstallerScript, IgnoresRelativeXdgFolders) {
    const fs::path cwd = work.path() / "cwd";
    fs::create_directories(cwd);
    ProcessOptions options;
    // Used as they stand, these would resolve against the working folder. The copy found under
    // HOME and a working folder left empty show that they were not used.
    options.env = {{"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}};
    options.cwd = cwd.string();
    run_installer({"--unattended"}, options);
    expect_installed("relative XDG folders");
    // The message is evaluated only on failure, when the folder has an entry to name; in an empty
    // one the iterator could not be dereferenced.
    EXPECT_TRUE(fs::is_empty(cwd)) << fs::directory_iterator(cwd)->path();
}

TEST_F(InstallerScript, ClosesTheRunningCopyWhateverWayItsFolderIsNamed) {
    run_installer({"--unattended"});
    // Gives the same installation a second spelling, while /proc/<pid>/exe shows the resolved
    // path. Comparing the two as plain text would miss the running copy.
    fs::create_directory_symlink(home(), work.path() / "home-link");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"home through a symbolic link", {{"HOME", (work.path() / "home-link").string()}}},
        {"data folder ending in a slash", {{"XDG_DATA_HOME", data_home().string() + "/"}}},
        {"data folder with a dot step", {{"XDG_DATA_HOME", (home() / "./.local/share").string()}}},
    };
    for (const auto& c : cases) {
        // The program is a copy of sleep, told to last 600 seconds, so within the test it ends
        // only if something stops it.
        ChildProcess running({(dest() / "parlowind_host").string(), "600"});
        // Until the child has gone through exec, its exe link names another program, and an
        // installer started that early could find nothing to close.
        ASSERT_TRUE(wait_until([&] { return fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe") == dest() / "parlowind_host"; }, 30s));
        ProcessOptions options;
        options.env = c.env;
        auto out = run_installer({"--unattended", "--close-running"}, options);
        // 143 tells an end by SIGTERM from a forced one by SIGKILL, which would be 137.
        EXPECT_EQ(running.wait_exit(30s), 128 + SIGTERM) << c.name << ": " << out;
        EXPECT_NE(out.find("Закрываю запущенный Parlowind: " + std::to_string(running.pid())), std::string::npos) << out;
        expect_installed(c.name);
    }
}

TEST_F(InstallerScript, RemovesItsCopyInTheTemporaryFolderOnceDone) {
    // Where the host puts it: a private folder of its own under the temporary folder.
    const fs::path folder = tmp() / "parlowind-update-Ab12Cd";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path copy = folder / "Parlowind-Setup-0.3.0.run";
    fs::copy_file(installer(), copy);
    run_installer({"--unattended"}, {}, copy);
    expect_installed("from the temporary folder");
    // Empty means that the private folder has gone along with the file, and that the installer
    // left nothing else there.
    EXPECT_TRUE(fs::is_empty(tmp())) << fs::directory_iterator(tmp())->path();

    // Started from anywhere else, the file stays.
    const fs::path kept = work.path() / "parlowind-update-Ef34Gh";
    // The folder's name has the same form as the one above but lies outside TMPDIR, so a rule that
    // looked at the name alone would fail here.
    fs::create_directory(kept);
    fs::copy_file(installer(), kept / "Parlowind-Setup-0.3.0.run");
    run_installer({"--unattended"}, {}, kept / "Parlowind-Setup-0.3.0.run");
    EXPECT_TRUE(fs::exists(kept / "Parlowind-Setup-0.3.0.run"));
    EXPECT_TRUE(fs::exists(installer()));
}

// The checks a user runs on the downloads, as the README gives them, with the public key the
// release script put beside them.
TEST_F(InstallerScript, DownloadsCheckWithThePublishedKey) {
    const fs::path dist = root() / "dist";
    EXPECT_EQ(text_of(dist / "publisher.pub.pem"), publisher.public_pem);
    const std::string check_zip =
        "openssl pkeyutl -verify -pubin -inkey publisher.pub.pem -rawin "
        "-in parlowind-0.3.0-linux-x86_64.zip -sigfile parlowind-0.3.0-linux-x86_64.zip.sig";
    // The file ends with 80 bytes: 64 of signature, then 16 of marker. In a file of 1000 bytes,
    // offsets 0 to 919 are the signed content, 920 to 983 the signature and 984 to 999 the marker,
    // which the first tail prints.
    const std::string check_setup =
        "f=Parlowind-Setup-0.3.0.run\n"
        "tail -c 16 \"$f\"\n"
        "head -c $(($(stat -c %s \"$f\") - 80)) \"$f\" >setup.signed\n"
        "tail -c 80 \"$f\" | head -c 64 >setup.sig\n"
        "openssl pkeyutl -verify -pubin -inkey publisher.pub.pem -rawin -in setup.signed -sigfile setup.sig\n";
    auto run = [&](const std::string& script) {
        ProcessOptions options;
        options.cwd = dist.string();
        // With -e the shell stops at the first failing command, so a failed step cannot be hidden
        // by a later one. The relative names, setup.signed and setup.sig included, resolve in
        // dist/.
        ChildProcess sh({"/bin/sh", "-ec", script}, options);
        auto status = sh.wait_exit(30s);
        return std::make_pair(status, sh.stdout_text() + sh.stderr_text());
    };
    for (const auto& script : {check_zip, check_setup}) {
        auto [status, out] = run(script);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    }
    EXPECT_NE(run(check_setup).second.find("PWSETUP-ED25519"), std::string::npos);

    // The same checks refuse a file changed by one byte.
    for (const char* name : {"parlowind-0.3.0-linux-x86_64.zip", "Parlowind-Setup-0.3.0.run"}) {
        std::fstream f(dist / name, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(100);
        const char byte = static_cast<char>(f.get() ^ 0x01);
        // get() has moved the position to 101, and a file stream has one position for reading and
        // writing. Without this seek the changed byte would not go back to offset 100.
        f.seekp(100);
        f.put(byte);
    }
    // Has to come after the accepting checks, since the files in dist/ are now spoiled. Each
    // stream above was closed, and so flushed, at the end of its loop pass.
    for (const auto& script : {check_zip, check_setup}) {
        auto [status, out] = run(script);
        EXPECT_NE(status, 0) << out;
        EXPECT_EQ(out.find("Signature Verified Successfully"), std::string::npos) << out;
    }
}

// The version given to the release script is the one the build is configured with.
TEST_F(InstallerScript, ReleaseVersionReachesTheBuild) {
    // The configuration is CMake's own; only the long build step is stood in for.
    const fs::path tools = work.path() / "tools";
    fs::create_directories(tools);
    // The temporary stream closes the file at the end of this statement; Linux refuses to execute
    // a file still open for writing. The wrapper answers only `--build <dir>`, by copying
    // /bin/true to <dir>/bin/parlowind_host, and passes other calls to the real cmake with their
    // arguments unchanged.
    std::ofstream(tools / "cmake") << "#!/bin/sh\n"
                                      "if [ \"$1\" = --build ]; then\n"
                                      "  mkdir -p \"$2/bin\" && cp /bin/true \"$2/bin/parlowind_host\"\n"
                                      "  exit\n"
                                      "fi\n"
                                      "exec '" PARLOWIND_CMAKE_COMMAND "' \"$@\"\n";
    // A newly written file has no execute permission, and a search of PATH would pass it over.
    fs::permissions(tools / "cmake", fs::perms::owner_all);
    const fs::path build = work.path() / "rel";
    const fs::path out = work.path() / "out";

    ProcessOptions options;
    // The wrapper's folder comes first so that it is found before the real cmake; the rest of PATH
    // keeps the script's other tools within reach.
    options.env = {{"PATH", tools.string() + ":" + std::getenv("PATH")}};
    // The version differs from the fixture's 0.3.0 and has a suffix, so a build that fell back to
    // a default or kept only the numbers would show.
    ChildProcess script({(parlowind::testing::source_root() / "scripts/make-dist.sh").string(), "--key",
                         (work.path() / "publisher.pem").string(), "--version", "0.4.1-rc.2", "--build-dir",
                         build.string(), "--out", out.string()},
                        options);
    ASSERT_EQ(script.wait_exit(150s), 0) << script.stdout_text() << script.stderr_text();
    // The program packed here is /bin/true and knows no version, so the header generated by the
    // configuration is what gets checked.
    EXPECT_NE(text_of(build / "generated/parlowind/version.hpp").find("kProgramVersion = \"0.4.1-rc.2\";"),
              std::string::npos)
        << text_of(build / "generated/parlowind/version.hpp");
    EXPECT_TRUE(fs::exists(out / "Parlowind-Setup-0.4.1-rc.2.run"));
}

}  // namespace
}  // namespace parlowind::app
