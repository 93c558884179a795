/*
 * Starts child processes, waits for them and moves bytes through their pipes. spawn returns a
 * ChildProcess that owns the pid and the parent's pipe ends; destroying or overwriting it kills
 * and reaps a child that is still there. The exit status can be fetched from the system only once,
 * so exited() and wait() save it and the other methods go by the saved value. write_all and the
 * read helpers work on bare descriptors and leave closing to the caller.
 */
#include "ffmpeg/process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// POSIX leaves this declaration to the program. spawn passes it on, so the child inherits our
// environment.
extern char** environ;

namespace parlowind::ffmpeg {

namespace {

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the whole host.
// While one of these lives, SIGPIPE stays blocked on this thread; one raised by our write
// (it is sent to the writing thread) is taken back before the mask is restored, so the
// write just fails with EPIPE. A SIGPIPE that was already pending is left alone.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // Must be read before our own write can raise a SIGPIPE, or the two could not be told
        // apart.
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeBlock() {
        if (!blocked_) return;
        if (!was_pending_) {
            // A zero timeout only collects what is already pending and never waits. Unblocking
            // first would deliver the signal and end the host.
            const timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test, assigning an Fd to itself would close the descriptor it is meant to keep.
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : stdin_fd(std::move(o.stdin_fd)),
      stdout_fd(std::move(o.stdout_fd)),
      stderr_fd(std::move(o.stderr_fd)),
      pid_(o.pid_),
      status_(o.status_) {
    // Leaves one owner of the process: the moved-from object's destructor sees no pid and kills
    // nothing.
    o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The old child must be reaped before its pid is overwritten, or it would stay behind as a
        // zombie.
        if (pid_ > 0) {
            kill();
            wait();
        }
        stdin_fd = std::move(o.stdin_fd);
        stdout_fd = std::move(o.stdout_fd);
        stderr_fd = std::move(o.stderr_fd);
        pid_ = o.pid_;
        status_ = o.status_;
        o.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill();
        wait();
    }
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

struct PipePair {
    Fd read, write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a process started by another thread at that
    // moment cannot inherit an end. A stray write end would keep the reader from seeing the end of
    // the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(os_error(errno));
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         Stdio stdio) {
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Points into argv_store, which must not change any more: adding a string could move the
    // others and leave these pointers dangling.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } guard{&actions};

    ChildProcess child;
    // The child's ends stay in these locals and are closed on return. If the parent kept out.write
    // open, reading stdout would not end when the child does.
    PipePair in, out, err;
    if (stdio == Stdio::Pipe) {
        for (PipePair* p : {&in, &out, &err}) {
            auto r = make_pipe();
            if (!r) return make_error(r.error());
            *p = std::move(r.value());
        }
        // dup2 in the child clears close-on-exec on the target descriptor only.
        posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }

    // Only the three standard descriptors reach the child: libraries leave sockets of their own
    // without close-on-exec, and a child that lives on would keep them open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The child starts with default signal handling whatever the host does with SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal set above has no effect without this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) return make_error(os_error(rc));

    child.pid_ = pid;
    if (stdio == Stdio::Pipe) {
        child.stdin_fd = std::move(in.write);
        child.stdout_fd = std::move(out.read);
        child.stderr_fd = std::move(err.read);
    }
    return child;
}

// Also reaps: once waitpid reports the end, the pid may be reused by the system, so the saved
// status must be set for kill() to leave it alone.
bool ChildProcess::exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return true;
    }
    // The child was reaped elsewhere and its status is lost; -1 stands for that, so callers do not
    // wait for ever.
    if (r < 0 && errno == ECHILD) {
        status_ = -1;
        return true;
    }
    return false;
}

// Polls with pauses of 1, 2, 4, 8, 16 and then 20 ms, so a quick end is noticed quickly and a long
// wait costs little. A time-out does not kill the child.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (exited()) return status_;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

void ChildProcess::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? st : -1;
    return *status_;
}

// The timeout runs from the last byte accepted, not from the start, so a slow but moving reader is
// not cut off. On an error part of the bytes may already be written.
Result<void> write_all(int fd, std::span<const uint8_t> bytes, std::chrono::milliseconds timeout,
                       const std::function<bool()>& cancelled) {
    int flags = ::fcntl(fd, F_GETFL);
    // A blocking write could hang on a full pipe, and neither the timeout nor a cancel would be
    // noticed. The flag stays set afterwards.
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const SigpipeBlock no_sigpipe;
    std::size_t done = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return make_error(os_error(errno));
        if (cancelled && cancelled()) return make_error("cancelled");
        auto waited = std::chrono::steady_clock::now() - last_progress;
        if (waited >= timeout) return make_error("timed out");
        // Rounded up: with 0.4 ms left the cast gives 0, and poll would return at once and spin.
        // The cap of 50 ms below sets how often a cancel is looked for while the pipe is full.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - waited).count() + 1;
        pollfd p{fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (pr < 0 && errno != EINTR) return make_error(os_error(errno));
    }
    return ok_result();
}

long read_some(int fd, uint8_t* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// A pipe may give less than asked: for 12 bytes, a read of 10 is followed by one for 2. False
// means the stream ended or failed first, and buf may be partly filled.
bool read_exact(int fd, uint8_t* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        long n = read_some(fd, buf + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace parlowind::ffmpeg
