#include "app/installer_launch_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/logging.hpp"

extern char** environ;

namespace parlowind::app {

namespace {

auto log() { return log_target("parlowind_host::update"); }

std::string errno_text(int err) { return std::strerror(err); }

// Owns the private folder and the file in it until the installer has started.
class PrivateFolder {
public:
    ~PrivateFolder() {
        if (committed_) return;
        if (dir_fd_ >= 0 && !file_name_.empty()) ::unlinkat(dir_fd_, file_name_.c_str(), 0);
        if (dir_fd_ >= 0) ::close(dir_fd_);
        if (!path_.empty()) ::rmdir(path_.c_str());
    }

    Result<void> create() {
        std::string templ = (temporary_folder() / "parlowind-update-XXXXXX").string();
        // mkdtemp makes the folder with mode 0700 and never reuses an existing one.
        if (!::mkdtemp(templ.data())) {
            return make_error(fmt::format("не удалось создать папку для установщика: {}", errno_text(errno)));
        }
        path_ = templ;
        dir_fd_ = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd_ < 0) return make_error(fmt::format("не удалось открыть папку для установщика: {}", errno_text(errno)));
        return ok_result();
    }

    Result<void> write(std::string_view name, std::span<const uint8_t> bytes) {
        int fd = ::openat(dir_fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) return make_error(fmt::format("не удалось записать установщик: {}", errno_text(errno)));
        file_name_ = name;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return make_error(fmt::format("не удалось записать установщик: {}", errno_text(err)));
            }
            done += static_cast<std::size_t>(n);
        }
        // A full disk may only show at the flush or the close.
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            return make_error(fmt::format("не удалось записать установщик: {}", errno_text(errno)));
        }
        return ok_result();
    }

    std::filesystem::path file_path() const { return path_ / file_name_; }

    // The installer runs from the file now: keep both.
    void commit() {
        committed_ = true;
        ::close(dir_fd_);
        dir_fd_ = -1;
    }

private:
    std::filesystem::path path_;
    int dir_fd_ = -1;
    std::string file_name_;
    bool committed_ = false;
};

struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::filesystem::path temporary_folder() {
    const char* t = std::getenv("TMPDIR");
    if (t && t[0] == '/') return t;
    return "/tmp";
}

Result<std::filesystem::path> write_and_start_installer(std::span<const uint8_t> bytes, std::string_view file_name,
                                                        const std::vector<std::string>& args) {
    PrivateFolder folder;
    if (auto r = folder.create(); !r) return make_error(r.error());
    if (auto r = folder.write(file_name, bytes); !r) return make_error(r.error());

    // The installer is a script, read by the system shell from its file: no command string,
    // a fixed argument list, and no need for an executable temporary folder (it is often
    // mounted noexec).
    const std::string program = folder.file_path().string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kInstallerShell));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    // A session of its own: the installer outlives us and a terminal's hang-up or Ctrl+C
    // aimed at the program does not reach it. Signal handling starts from the defaults
    // (we ignore SIGPIPE; a shell script must not inherit that).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Standard handles are inherited; nothing else of ours leaks into it.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, kInstallerShell, &setup.actions, &setup.attr, argv.data(), environ);
    if (err != 0) return make_error(fmt::format("не удалось запустить установщик: {}", errno_text(err)));
    folder.commit();
    log()->info("installer started pid={} path={}", pid, program);

    // Nobody waits for the outcome: this thread only keeps the finished process from lingering
    // as a zombie while the program still runs. It logs nothing, as it may outlive main.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return folder.file_path();
}

}  // namespace parlowind::app
