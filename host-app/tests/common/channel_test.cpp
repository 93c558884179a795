#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>
#include <thread>

namespace parlowind {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendHandsTheValueBackWhenFullAndAfterTheReceiverIsGone) {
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
    auto second = std::async(std::launch::async, [&, tx = tx]() mutable { return tx.send(2); });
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
            auto r = co_await (rx.async_recv() || timer.async_wait(boost::asio::use_awaitable));
            if (r.index() == 1) ++timer_won;
            tx.send(7);
            later = co_await rx.async_recv();
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(timer_won, 1);
    EXPECT_EQ(later, 7);
}

}  // namespace
}  // namespace parlowind
