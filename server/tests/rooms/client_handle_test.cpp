#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rooms/room.hpp"

using namespace parlowind::rooms;
using namespace std::chrono_literals;

TEST(KillSwitch, StoresPermitWhenNobodyWaits) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    kill->fire();
    kill->fire();  // a second fire while the permit is stored changes nothing
    bool woke = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        co_await kill->wait();
        woke = true;
    }, boost::asio::detached);
    io.run_for(100ms);
    EXPECT_TRUE(woke);
    EXPECT_TRUE(kill->fired());
}

TEST(Outbox, KeepsOrderAndCountsBytes) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    Outbox box(io.get_executor(), kill, 100);
    EXPECT_TRUE(box.push(OutMessage::make_text("one")));
    EXPECT_TRUE(box.push(OutMessage::make_close()));
    EXPECT_TRUE(box.push(OutMessage::make_text("three")));
    EXPECT_EQ(box.queued_bytes(), 8u);
    EXPECT_EQ(*box.try_pop()->text, "one");
    EXPECT_EQ(box.try_pop()->kind, OutMessage::Kind::Close);
    EXPECT_EQ(*box.try_pop()->text, "three");
    EXPECT_FALSE(box.try_pop());
    EXPECT_EQ(box.queued_bytes(), 0u);
}

TEST(Outbox, OverflowDropsEverythingAndFiresKill) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    Outbox box(io.get_executor(), kill, 10);
    EXPECT_TRUE(box.push(OutMessage::make_text("12345")));
    EXPECT_TRUE(box.push(OutMessage::make_text("67890")));
    EXPECT_FALSE(kill->fired());
    EXPECT_FALSE(box.push(OutMessage::make_text("x")));
    EXPECT_TRUE(box.overflowed());
    EXPECT_TRUE(kill->fired());
    EXPECT_EQ(box.queued_bytes(), 0u);
    EXPECT_FALSE(box.try_pop());
    EXPECT_FALSE(box.push(OutMessage::make_text("y")));
}

TEST(Outbox, ClosedQueueDropsWithoutError) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    Outbox box(io.get_executor(), kill);
    box.push(OutMessage::make_text("a"));
    box.close();
    EXPECT_FALSE(box.push(OutMessage::make_text("b")));
    EXPECT_FALSE(box.try_pop());
    EXPECT_FALSE(kill->fired());
}

TEST(Outbox, WaitWakesOnPushFromAnotherThread) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    Outbox box(io.get_executor(), kill);
    std::string got;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        for (;;) {
            while (auto m = box.try_pop()) got += *m->text;
            if (got.size() >= 3) co_return;
            co_await box.wait();
        }
    }, boost::asio::detached);
    std::thread producer([&] {
        for (const char* s : {"a", "b", "c"}) {
            box.push(OutMessage::make_text(s));
            std::this_thread::sleep_for(5ms);
        }
    });
    io.run_for(2s);
    producer.join();
    EXPECT_EQ(got, "abc");
}
