/*
 * Checks channel behaviour from plain threads and from Boost.Asio coroutines. Senders can be
 * copied, and the receiver sees the end once the last copy is gone and the queue is drained.
 * Closing the receiver instead makes later and waiting sends fail. The later tests make async_recv
 * lose to a timer and check that a cancelled wait takes no value with it, first in a single step
 * and then under load through race_receive_against_timer and expect_every_value_once_in_order.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace parlowind {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendHandsTheValueBackWhenFullAndAfterTheReceiverIsGone) {
    // With room for one value, "a" fills the queue and "b" is refused. A refused try_send returns
    // the value with the status, so the caller can keep it or retry.
    auto [tx, rx] = make_channel<std::string>(1);
    EXPECT_TRUE(tx.try_send("a"));
    auto full = tx.try_send("b");
    EXPECT_EQ(full.status, SendStatus::Full);
    EXPECT_EQ(full.value, "b");
    EXPECT_EQ(rx.recv(), "a");
    rx.close();
    auto closed = tx.try_send("c");
    EXPECT_EQ(closed.status, SendStatus::Closed);
    EXPECT_EQ(closed.value, "c");
    EXPECT_FALSE(tx.send("d"));
}

TEST(Channel, ReceiverDrainsQueuedValuesThenSeesTheEndWhenEverySenderIsGone) {
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    tx.send(1);
    tx2.send(2);
    { auto gone = std::move(tx); }
    // The first sender is already gone, but its value 1 stays queued and comes out ahead of 2.
    EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Ok);
    EXPECT_EQ(rx.try_recv().value, 2);
    EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Timeout);  // tx2 still alive
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, BlockingSendWaitsForRoomAndFailsWhenTheReceiverCloses) {
    auto [tx, rx] = make_channel<int>(1);
    tx.send(1);
    // The init-capture copies the sender, so the test keeps its own and the channel stays open
    // when this task ends.
    auto second = std::async(std::launch::async, [&, tx = tx]() mutable { return tx.send(2); });
    // A timeout here means send(2) is still blocked behind the unread 1. The recv that follows
    // makes the room that lets it return true.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_TRUE(second.get());
    auto third = std::async(std::launch::async, [&, tx = tx]() mutable { return tx.send(3); });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    rx.close();
    EXPECT_FALSE(third.get());
}

TEST(Channel, AsyncReceiveGetsValuesFromOtherThreadsAndTheEnd) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::vector<int> got;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto v = co_await rx.async_recv()) got.push_back(*v);
            ended = true;
        },
        boost::asio::detached);
    // Moving tx in makes this thread the owner of the last sender. When the thread ends, the
    // closure is destroyed, the coroutine sees the end and io.run() can return; a sender kept in
    // the test would leave it waiting.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    io.run();
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
    EXPECT_TRUE(ended);
}

TEST(Channel, AsyncReceiveLosingAMultiBranchWaitIsCancelledAndLosesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    int timer_won = 0;
    std::optional<int> later;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(io, 20ms);
            // The result is a variant: index 0 is the receive and index 1 the timer. Nothing has
            // been sent yet, so the timer wins after 20 ms and the receive is cancelled.
            auto r = co_await (rx.async_recv() || timer.async_wait(boost::asio::use_awaitable));
            if (r.index() == 1) ++timer_won;
            // If the cancelled receive were still registered, it could swallow this 7 and the next
            // receive would wait for a value that is gone.
            tx.send(7);
            later = co_await rx.async_recv();
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(timer_won, 1);
    EXPECT_EQ(later, 7);
}


// Two producers race a consumer whose every receive competes with a very short timer, so
// receives keep losing their wait. Run on one thread and on a two-thread pool (where a
// cancellation is emitted on one thread while a producer rings on another).
struct RaceRun {
    std::vector<int> got;
    int timer_wins = 0;
};

// Blocks the calling thread until the consumer has seen the end of the channel, so the executor
// must be driven by other threads. The locals captured by reference stay alive through that wait.
RaceRun race_receive_against_timer(const boost::asio::any_io_executor& executor, int per_producer) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [tx, rx] = make_channel<int>();
    RaceRun run;
    std::promise<void> finished;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (;;) {
                // The delay depends on how many values have arrived and steps through 0, 20, up to
                // 120 microseconds. After 10 values it is 10 % 7 * 20 = 60, so cancellations land
                // at varying points of a send.
                timer.expires_after(std::chrono::microseconds(run.got.size() % 7 * 20));
                auto r = co_await (rx.async_recv() || timer.async_wait(boost::asio::use_awaitable));
                if (r.index() == 1) {
                    ++run.timer_wins;
                    continue;
                }
                // An empty optional is the end of the channel, not a lost race, so it leaves the
                // loop.
                auto v = std::get<0>(r);
                if (!v) break;
                run.got.push_back(*v);
            }
            finished.set_value();
        },
        boost::asio::detached);
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([tx = tx, p, per_producer]() mutable {
            for (int i = 0; i < per_producer; ++i) {
                // Each producer has its own range: with 15000 per producer, p = 0 sends 0 to 14999
                // and p = 1 sends 15000 to 29999. The value alone therefore tells who sent it.
                tx.send(p * per_producer + i);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    { auto gone = std::move(tx); }
    for (auto& t : producers) t.join();
    finished.get_future().wait();
    return run;
}

// Only the order within one producer is fixed; the two may interleave freely. With 15000 each, 0,
// 15000, 1 passes, while 0, 2 fails because next[0] is still 1.
void expect_every_value_once_in_order(const RaceRun& run, int per_producer) {
    ASSERT_EQ(run.got.size(), static_cast<std::size_t>(2 * per_producer));
    int next[2] = {0, per_producer};
    for (int v : run.got) {
        int p = v < per_producer ? 0 : 1;
        ASSERT_EQ(v, next[p]) << "lost or reordered";
        ++next[p];
    }
}

TEST(Channel, ReceivesThatKeepLosingARaceWithATimerLoseNoValue) {
    constexpr int kPerProducer = 15000;
    {
        boost::asio::io_context io;
        // Without the guard, run() could return before the coroutine is spawned, and the race
        // would then wait for ever.
        auto work = boost::asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        auto run = race_receive_against_timer(io.get_executor(), kPerProducer);
        work.reset();
        runner.join();
        expect_every_value_once_in_order(run, kPerProducer);
    }
    {
        boost::asio::thread_pool pool(2);
        // The strand keeps the coroutine's steps from overlapping on the two pool threads, so run
        // needs no lock.
        auto run = race_receive_against_timer(boost::asio::make_strand(pool), kPerProducer);
        pool.join();
        expect_every_value_once_in_order(run, kPerProducer);
    }
}

TEST(Channel, AWaitParkedWhenItsRuntimeIsDestroyedGoesWithTheRuntime) {
    auto [tx, rx] = make_channel<int>();
    auto io = std::make_unique<boost::asio::io_context>();
    // The token moves into the coroutine's closure, so the weak pointer expires exactly when that
    // closure is destroyed.
    auto frame_alive = std::make_shared<bool>(false);
    std::weak_ptr<bool> watch_frame = frame_alive;
    bool resumed = false;
    boost::asio::co_spawn(
        *io,
        [&, held = std::move(frame_alive)]() -> boost::asio::awaitable<void> {
            *held = true;
            (void)co_await rx.async_recv();
            resumed = true;
        },
        boost::asio::detached);
    // Starts the coroutine and leaves it parked in async_recv, since nothing is sent within the 50
    // ms.
    io->run_for(50ms);
    ASSERT_FALSE(watch_frame.expired());
    // Destroying the context destroys the suspended coroutine, while rx belongs to the test and
    // lives on. That is why the late send can still return true.
    io.reset();
    EXPECT_TRUE(watch_frame.expired()) << "the waiting coroutine must be destroyed with its runtime";
    // A late send from another thread must find nothing to resume.
    std::thread late([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(1)); });
    late.join();
    EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace parlowind
