/*
 * Checks waiting on several sources at once with FairSelect, and the periodic due times of
 * TickSchedule. Channels are registered with watch; next then calls a callback with branch numbers
 * until one returns true, and yields that number. The callback itself takes the value or the tick,
 * so a branch that reports true has already consumed its item. A tick has no channel to ring, so
 * its due time is passed to next as a deadline.
 */
#include "common/select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <future>
#include <set>
#include <thread>

namespace parlowind {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs one coroutine to its end on the calling thread. The completion handler rethrows, so an
// exception from the body leaves io.run() and reaches the test.
template <class F>
void run_on_io(F body) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, body, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

TEST(FairSelect, TwoBranchesAlwaysReadyShareTheWins) {
    auto [a_tx, a_rx] = make_channel<int>();
    auto [b_tx, b_rx] = make_channel<int>();
    constexpr int kRounds = 4000;
    // Both queues are filled up front with as many values as there are rounds. Even if one branch
    // won each round, neither queue would run dry before the last, so both are ready throughout.
    for (int i = 0; i < kRounds; ++i) {
        a_tx.send(i);
        b_tx.send(i);
    }
    std::array<int, 2> wins{};
    run_on_io([&]() -> boost::asio::awaitable<void> {
        FairSelect select(co_await boost::asio::this_coro::executor);
        select.watch(a_rx);
        select.watch(b_rx);
        for (int round = 0; round < kRounds; ++round) {
            // try_recv removes the value, so the callback may return true only for a value really
            // taken. A true without a take, or a take without a true, would upset the count at the
            // end.
            auto i = co_await select.next(2, [&](std::size_t b) {
                return (b == 0 ? a_rx : b_rx).try_recv().status == RecvStatus::Ok;
            });
            ++wins[i];
        }
    });
    // Declaration order would give branch 0 every round; a random start gives each about half.
    EXPECT_GT(wins[0], kRounds * 4 / 10);
    EXPECT_GT(wins[1], kRounds * 4 / 10);
    // 8000 values were sent and 4000 rounds took one each, which leaves 4000 across both queues.
    EXPECT_EQ(a_rx.size() + b_rx.size(), static_cast<std::size_t>(kRounds));  // one value per round, no more
}

TEST(FairSelect, AClosedChannelNeitherWinsNorKeepsTheWaitSpinning) {
    auto [closed_tx, closed_rx] = make_channel<int>();
    { auto gone = std::move(closed_tx); }
    auto [tx, rx] = make_channel<int>();
    constexpr int kValues = 40;
    std::vector<int> got;
    int rounds = 0;
    // The producer owns the only sender of this channel, so the channel closes when the thread
    // ends, and that stops the consumer loop.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kValues; ++i) {
            std::this_thread::sleep_for(2ms);
            tx.send(i);
        }
    });
    run_on_io([&]() -> boost::asio::awaitable<void> {
        FairSelect select(co_await boost::asio::this_coro::executor);
        select.watch(closed_rx);
        select.watch(rx);
        bool ended = false;
        while (!ended) {
            std::optional<int> value;
            co_await select.next(2, [&](std::size_t b) {
                if (b == 0) {
                    // Counts how often the closed branch is polled, which stands for the number of
                    // passes over the branches.
                    ++rounds;
                    return false;  // closed: skipped for this round
                }
                auto r = rx.try_recv();
                if (r.status == RecvStatus::Timeout) return false;
                // Here the end counts as a win, unlike on branch 0, so that next returns and the
                // loop can stop. The value is empty then and nothing is added to got.
                if (r.status == RecvStatus::Closed) ended = true;
                value = r.value;
                return true;
            });
            if (value) got.push_back(*value);
        }
    });
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) EXPECT_EQ(got[i], i);
    // Each value costs a round or two (the ring, then the take); a wait that a closed channel
    // kept completing would have polled it thousands of times during the producer's sleeps.
    EXPECT_LT(rounds, kValues * 4 + 10);
}

TEST(FairSelect, ADeadlineEndsTheWaitWhenNothingRings) {
    auto [tx, rx] = make_channel<int>();
    Clock::duration waited{};
    run_on_io([&]() -> boost::asio::awaitable<void> {
        FairSelect select(co_await boost::asio::this_coro::executor);
        select.watch(rx);
        // The first tick is due 30 ms ahead. The sender stays alive and silent, so only the
        // deadline can end the wait.
        TickSchedule ticks(Clock::now() + 30ms, 1s);
        auto before = Clock::now();
        // Two branches are polled though one channel is watched: branch 0 is the channel and
        // branch 1 the tick.
        auto branch = co_await select.next(
            2, [&](std::size_t b) { return b == 0 ? rx.try_recv().status == RecvStatus::Ok : ticks.take(Clock::now()); },
            ticks.next());
        waited = Clock::now() - before;
        EXPECT_EQ(branch, 1u);
    });
    EXPECT_GE(waited, 30ms);
}

// Producers on other threads keep sending while a consumer on a two-thread pool selects over
// two channels and a fast tick, then stops half-way: every value is either taken exactly once
// or still queued.
TEST(FairSelect, StoppingHalfWayLosesNothing) {
    constexpr int kPerProducer = 20000;
    auto [a_tx, a_rx] = make_channel<int>();
    auto [b_tx, b_rx] = make_channel<int>();
    std::vector<int> got;
    int ticks_taken = 0;
    boost::asio::thread_pool pool(2);
    std::promise<void> done;
    // The strand runs the coroutine's steps one at a time, so got and ticks_taken need no lock
    // although the pool has two threads.
    boost::asio::co_spawn(
        boost::asio::make_strand(pool),
        [&]() -> boost::asio::awaitable<void> {
            FairSelect select(co_await boost::asio::this_coro::executor);
            select.watch(a_rx);
            select.watch(b_rx);
            TickSchedule ticks(Clock::now(), 200us);
            // Stops after 20000 of the 40000 values. A round won by a tick adds nothing to got and
            // simply loops again.
            while (got.size() < kPerProducer) {
                co_await select.next(
                    3,
                    [&](std::size_t b) {
                        if (b == 2) {
                            if (!ticks.take(Clock::now())) return false;
                            ++ticks_taken;
                            return true;
                        }
                        auto r = (b == 0 ? a_rx : b_rx).try_recv();
                        if (r.status != RecvStatus::Ok) return false;
                        got.push_back(*r.value);
                        return true;
                    },
                    ticks.next());
            }
            done.set_value();
        },
        boost::asio::detached);
    std::thread pa([tx = std::move(a_tx)]() mutable {
        for (int i = 0; i < kPerProducer; ++i) tx.send(i);
    });
    std::thread pb([tx = std::move(b_tx)]() mutable {
        for (int i = 0; i < kPerProducer; ++i) tx.send(kPerProducer + i);
    });
    // The producers must finish before the leftovers are drained, or values sent later would look
    // lost. The wait and the pool join then make got readable from this thread.
    pa.join();
    pb.join();
    done.get_future().wait();
    pool.join();
    std::set<int> seen(got.begin(), got.end());
    // All 40000 sent values differ, as the second producer starts at 20000, so a smaller set means
    // a repeat. Adding the leftovers must then give all 40000; a lost value would leave fewer.
    ASSERT_EQ(seen.size(), got.size()) << "a value was taken twice";
    while (auto v = a_rx.try_recv().value) seen.insert(*v);
    while (auto v = b_rx.try_recv().value) seen.insert(*v);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kPerProducer));
    EXPECT_GT(ticks_taken, 0);
}

TEST(TickSchedule, SkipsMissedTicksWithoutABurst) {
    // Starting 100 s after the clock's epoch keeps the first step, 1 ms before t0, a positive
    // time.
    auto t0 = Clock::time_point{} + 100s;
    TickSchedule ticks(t0, 1s);
    // Both times are offsets from t0. The steps share one schedule, so each row builds on the
    // state left by the row before it.
    struct Step {
        Clock::duration at;
        bool taken;
        Clock::duration next;
    };
    const Step steps[] = {
        {-1ms, false, 0s},        // not yet due
        {0s, true, 1s},           // due at once
        {500ms, false, 1s},       //
        {3500ms, true, 4s},       // three missed: one tick, then the next whole period
        {3900ms, false, 4s},      // no catch-up burst
        {4s, true, 5s},           //
    };
    for (const auto& s : steps) {
        EXPECT_EQ(ticks.take(t0 + s.at), s.taken) << (s.at / 1ms);
        EXPECT_EQ(ticks.next(), t0 + s.next) << (s.at / 1ms);
    }
}

}  // namespace
}  // namespace parlowind
