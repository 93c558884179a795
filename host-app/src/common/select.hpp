#pragma once
// A fair wait over several channels (and deadlines) for one coroutine: check first, then
// wait. Each round polls the branches once, starting at a random one; the first branch that
// takes a value wins. Only when no branch had anything does the coroutine wait, on one
// signal that every watched channel rings, or until the next deadline. A value is taken only
// by the branch that returns it, so nothing is lost whoever wins, and a closed channel (whose
// poll takes nothing) cannot win every round.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/channel.hpp"
#include "common/wake_signal.hpp"

namespace parlowind {

class FairSelect {
public:
    using Clock = std::chrono::steady_clock;

    explicit FairSelect(const boost::asio::any_io_executor& executor)
        : signal_(executor), timer_(executor), rng_(std::random_device{}()) {}
    ~FairSelect() {
        for (auto& unwatch : unwatch_) unwatch();
    }
    FairSelect(const FairSelect&) = delete;
    FairSelect& operator=(const FairSelect&) = delete;

    // The receiver must outlive this select (or stop being watched first, see forget).
    template <class T>
    void watch(Receiver<T>& receiver) {
        receiver.watch(signal_);
        unwatch_.push_back([&receiver, this] { receiver.unwatch(signal_); });
    }

    // `poll(i)` tries branch i without waiting and returns true when it took a result.
    // Returns the branch that did. `wake_at`: when a deadline branch becomes ready.
    template <class Poll>
    boost::asio::awaitable<std::size_t> next(std::size_t branches, Poll&& poll,
                                             std::optional<Clock::time_point> wake_at = std::nullopt) {
        for (;;) {
            std::size_t start = std::uniform_int_distribution<std::size_t>(0, branches - 1)(rng_);
            for (std::size_t k = 0; k < branches; ++k) {
                std::size_t i = (start + k) % branches;
                if (poll(i)) co_return i;
            }
            co_await wait(wake_at);
        }
    }

    // Waits for a ring of any watched channel (at once when one rang since the last wait), or
    // until `deadline` when there is one.
    boost::asio::awaitable<void> wait(std::optional<Clock::time_point> deadline) {
        using namespace boost::asio::experimental::awaitable_operators;
        if (!deadline) {
            co_await signal_.wait();
            co_return;
        }
        if (Clock::now() >= *deadline) co_return;
        timer_.expires_at(*deadline);
        co_await (signal_.wait() || timer_.async_wait(boost::asio::use_awaitable));
    }

    const WakeSignal& signal() const { return signal_; }

private:
    WakeSignal signal_;
    boost::asio::steady_timer timer_;
    std::mt19937 rng_;
    std::vector<std::function<void()>> unwatch_;
};

// A fixed-period schedule whose missed periods are skipped: after a delay the next instant
// is the next whole period of the schedule, with no burst of catch-up ticks.
class TickSchedule {
public:
    using Clock = std::chrono::steady_clock;

    TickSchedule(Clock::time_point first, Clock::duration period) : next_(first), period_(period) {}

    // Takes the tick when it is due.
    bool take(Clock::time_point now) {
        if (now < next_) return false;
        auto behind = (now - next_) / period_;
        next_ += period_ * (behind + 1);
        return true;
    }

    Clock::time_point next() const { return next_; }

private:
    Clock::time_point next_;
    Clock::duration period_;
};

}  // namespace parlowind
