#pragma once
// File reads run on a pool of their own so they never stall the threads serving sockets.

#include <exception>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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
auto run_blocking(Job job) -> boost::asio::awaitable<std::invoke_result_t<Job&>> {
    using Result = std::invoke_result_t<Job&>;
    // A plain completion handler, not a coroutine on the pool: the job's result travels back
    // to the caller's own executor.
    auto initiate = [](auto handler, Job job) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<Result> result;
            try {
                result.emplace(job());
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = work.get_executor();
            boost::asio::dispatch(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                handler(error, result ? std::move(*result) : Result{});
            });
        });
    };
    try {
        auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
            initiate, boost::asio::use_awaitable, std::move(job));
        co_return result;
    } catch (...) {
        throw BackgroundTaskFailed{};
    }
}

}  // namespace parlowind::main
