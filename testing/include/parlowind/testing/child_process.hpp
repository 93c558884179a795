#pragma once
// A child process for tests: started with posix_spawn, its standard output and
// error collected by reader threads, killed and waited for when the owner goes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parlowind::testing {

struct ProcessOptions {
    // Variables set (or replaced) in the child's environment.
    std::map<std::string, std::string> env;
    // Variables removed from the child's environment.
    std::vector<std::string> unset_env;
    // Working folder of the child; empty keeps ours.
    std::string cwd;
};

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until a whole line of standard output or error contains `needle`.
    // Returns that line, or none when the time runs out or both streams end first.
    std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout);

    std::string stdout_text() const;
    std::string stderr_text() const;

    // Sends a signal (the child must still be ours: it has not been reaped).
    void signal(int sig);

    // Waits for the exit. Returns the exit status (0..255), or 128 + signal number when a
    // signal ended it, or none when it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    bool running();

private:
    void reader(int fd, std::string* sink);
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    int open_streams_ = 0;
    std::thread out_thread_, err_thread_;
};

}  // namespace parlowind::testing
