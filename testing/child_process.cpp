/*
 * Starts a program with its stdout and stderr on two pipes, and drains each pipe on its own thread
 * into a string. The strings and `open_streams_` are shared under `mutex_`, and the readers signal
 * `changed_` so that `wait_for_line` and `wait_exit` can sleep until something happens. Exit is
 * collected by `reap`, which stores `status_` once; the readers never touch `pid_` or `status_`.
 */
#include "parlowind/testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace parlowind::testing {
namespace {

// Removal comes before the additions, so a name in both lists ends up set: with A=1 inherited, A
// unset and A=2 added, the child sees A=2.
std::vector<std::string> build_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Only the first '=' splits, so X=a=b gives the name X and the value a=b.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& name : options.unset_env) vars.erase(name);
    for (const auto& [name, value] : options.env) vars[name] = value;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other programs the test starts; the copies made by
    // dup2 below do not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they were added, so the copies to 1 and 2 must come before
    // `closefrom` closes the original pipe ends.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Nothing else of the test's goes along: an inherited listening socket would keep a
    // port taken after the test closed it, and make the child look like its owner.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Runs before the program is looked up, so "./srv" with the working directory /tmp/x starts
    // /tmp/x/srv.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // The child starts with default signal handling even when the test ignores SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A signal mask survives exec, so a SIGTERM blocked in the test's thread would otherwise stay
    // blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // These pointers refer into `argv` and `env_strings`, which must stay unchanged until the
    // spawn call returns.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    auto env_strings = build_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data())
                 : posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up its write ends, or the readers would never see an end of file and
    // joining them would hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Set before the threads start, because a reader that finishes early already counts it down.
    open_streams_ = 2;
    out_thread_ = std::thread(&ChildProcess::reader, this, out_pipe[0], &out_);
    err_thread_ = std::thread(&ChildProcess::reader, this, err_pipe[0], &err_);
}

// The kill comes before the joins because a reader returns only once its pipe ends. The blocking
// reap leaves no zombie behind.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

// Owns `fd` and closes it at the end. The read itself runs without the lock, so a quiet child does
// not block callers.
void ChildProcess::reader(int fd, std::string* sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        sink->append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    --open_streams_;
    changed_.notify_all();
}

// Rescans both texts from the start on each wakeup, so a line printed before the call matches too,
// and repeating a call can return the same line. Stdout is searched first.
std::optional<std::string> ChildProcess::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        for (const std::string* text : {&out_, &err_}) {
            size_t start = 0;
            while (start < text->size()) {
                size_t end = text->find('\n', start);
                if (end == std::string::npos) break;  // only whole lines count
                std::string_view line(text->data() + start, end - start);
                if (line.find(needle) != std::string_view::npos) return std::string(line);
                start = end + 1;
            }
        }
        // Nothing more can arrive, so an unfinished last line never matches.
        if (open_streams_ == 0) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // one last look happens on the next turn only if something changed; give up now
            if (std::chrono::steady_clock::now() >= deadline) {
                // Looks once more, since a reader may have added a line between the timeout and
                // the retaking of the mutex.
                for (const std::string* text : {&out_, &err_}) {
                    size_t start = 0;
                    while (start < text->size()) {
                        size_t end = text->find('\n', start);
                        if (end == std::string::npos) break;
                        std::string_view line(text->data() + start, end - start);
                        if (line.find(needle) != std::string_view::npos) return std::string(line);
                        start = end + 1;
                    }
                }
                return std::nullopt;
            }
        }
    }
}

// Returns a copy of what has arrived so far, as a reader may still be appending.
std::string ChildProcess::stdout_text() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return err_;
}

void ChildProcess::signal(int sig) {
    // Once the child is reaped its pid can be reused, so a signal then could hit another process.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ChildProcess::reap(bool block) {
    if (status_) return true;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        // An exit code of 3 stays 3, while death by SIGKILL (9) becomes 137, as in a shell.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }
    return false;
}

// Polls every 5 ms, and checks at least once even with a zero timeout.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the readers drain what the child wrote before it ended.
    std::unique_lock lock(mutex_);
    // Bounded because a grandchild can hold the pipes open after the child ends. This can add up
    // to 2 s to `timeout`, and the status is returned either way.
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return open_streams_ == 0; });
    return status_;
}

// Also collects the exit status if the child has ended, which a later `wait_exit` then returns.
bool ChildProcess::running() { return !reap(false); }

}  // namespace parlowind::testing
