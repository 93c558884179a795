#pragma once
// The small process layer of the external encoder: spawning with pipes, bounded waits,
// killing. Linux serves it through posix_spawn; every descriptor we hold is close-on-exec
// so one encoder's pipes never leak into another child.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace parlowind::ffmpeg {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class Stdio { Null, Pipe };

// A child process. The destructor kills it (if still running) and waits for it.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // program is a full path (no search); args exclude argv[0].
    static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args, Stdio stdio);

    pid_t pid() const { return pid_; }
    // Parent ends of the pipes (empty with Stdio::Null); take them to hand them on.
    Fd stdin_fd, stdout_fd, stderr_fd;

    // True once the child has exited (reaps it); exit status kept.
    bool exited();
    // Waits up to timeout; the exit status (as waitpid gives it) or none when still running.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void kill();
    int wait();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Writes all bytes to a non-blocking pipe; a pipe whose reader is gone gives an error, never
// a SIGPIPE that would end the process. Gives up after `timeout` without progress
// or as soon as `cancelled` says so (checked about every 50 ms while the pipe is full).
Result<void> write_all(int fd, std::span<const uint8_t> bytes, std::chrono::milliseconds timeout,
                       const std::function<bool()>& cancelled);

// Reads up to size bytes; 0 at the end of the stream, -1 on error (EINTR retried).
long read_some(int fd, uint8_t* buf, std::size_t size);
// Reads exactly size bytes; false at the end of the stream or on error.
bool read_exact(int fd, uint8_t* buf, std::size_t size);

}  // namespace parlowind::ffmpeg
