#pragma once
// File reads run on a pool of their own so they never stall the threads serving sockets.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlowind::main {

boost::asio::thread_pool& blocking_pool();

// Runs `job` on the blocking pool and resumes the caller on its own executor with the
// result. An exception thrown by the job comes back as BackgroundTaskFailed.
struct BackgroundTaskFailed : std::exception {
    const char* what() const noexcept override { return "background task failed"; }
};

template <class Job>
auto run_blocking(Job job) -> boost::asio::awaitable<decltype(job())> {
    using Result = decltype(job());
    try {
        co_return co_await boost::asio::co_spawn(
            blocking_pool(), [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> { co_return job(); },
            boost::asio::use_awaitable);
    } catch (...) {
        throw BackgroundTaskFailed{};
    }
}

}  // namespace parlowind::main
