#pragma once
// The host's async runtime: an I/O context run by a fixed number of worker threads. Shutdown
// lets the tasks that are ending finish for a short grace, then stops the rest.

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace parlowind::app {

class Runtime {
public:
    // Throws when a worker thread cannot be started.
    explicit Runtime(unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();

    // Waits up to `grace` for every task to end, then stops the workers and joins them.
    // Returns true when the tasks ended by themselves. When they did not, a task may still
    // be parked on a channel that outlives us, so the context is left allocated for the
    // rest of the process: a late send then posts into a stopped context, not freed memory.
    bool shutdown(std::chrono::milliseconds grace);

private:
    boost::asio::io_context* io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    bool leak_ = false;
};

}  // namespace parlowind::app
