#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "rooms/rooms.hpp"

namespace parlowind::rooms {

namespace asio = boost::asio;

asio::awaitable<void> sweep_task(std::shared_ptr<Rooms> rooms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A fixed schedule from the start: the first tick is due at once, and ticks missed while
    // the task was delayed come due one after another until it has caught up.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        rooms->cleanup(rooms->now());
        next += kSweepPeriod;
    }
}

}  // namespace parlowind::rooms
