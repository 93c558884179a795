/*
 * Checks a byte-capped queue of outgoing messages and the kill switch it fires on overflow.
 * Messages enter through push() and leave in order through try_pop() or pop_batch(), and a message
 * costs its text plus a fixed charge while queued. A push past the cap empties the queue and fires
 * the switch, whereas close() empties it and leaves the switch alone. Tests that wait in a
 * coroutine run the io_context for a limited time, so a lost wake-up fails an expectation instead
 * of hanging.
 */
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
    // Both fires come before the coroutine exists, so wait() can finish only if the signal is
    // remembered.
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
    Outbox box(io.get_executor(), kill, 1000);
    EXPECT_TRUE(box.push(OutMessage::make_text("one")));
    EXPECT_TRUE(box.push(OutMessage::make_close()));
    EXPECT_TRUE(box.push(OutMessage::make_text("three")));
    // 3 bytes of "one" plus 5 of "three" make 8; the close message has no text but still pays the
    // charge.
    EXPECT_EQ(box.queued_bytes(), 8u + 3 * Outbox::kMessageCharge);
    EXPECT_EQ(*box.try_pop()->text, "one");
    EXPECT_EQ(box.try_pop()->kind, OutMessage::Kind::Close);
    EXPECT_EQ(*box.try_pop()->text, "three");
    EXPECT_FALSE(box.try_pop());
    EXPECT_EQ(box.queued_bytes(), 0u);
}

TEST(Outbox, OverflowDropsEverythingAndFiresKill) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    // Exactly two 5-byte messages fit: reaching the cap is allowed, and the one-byte third push
    // exceeds it.
    Outbox box(io.get_executor(), kill, 10 + 2 * Outbox::kMessageCharge);
    EXPECT_TRUE(box.push(OutMessage::make_text("12345")));
    EXPECT_TRUE(box.push(OutMessage::make_text("67890")));
    EXPECT_FALSE(kill->fired());
    EXPECT_FALSE(box.push(OutMessage::make_text("x")));
    EXPECT_TRUE(box.overflowed());
    EXPECT_TRUE(kill->fired());
    EXPECT_EQ(box.queued_bytes(), 0u);
    EXPECT_FALSE(box.try_pop());
    // Overflow is final: "y" would fit in the emptied queue but is still refused.
    EXPECT_FALSE(box.push(OutMessage::make_text("y")));
}

// Every message costs its text plus a fixed charge, so the cap holds against floods of
// empty frames as well as of large texts.
TEST(Outbox, CapCountsAFixedChargePerMessage) {
    struct Case {
        std::size_t text_bytes;
        std::size_t cap;
        std::size_t admitted;  // messages queued before the one that overflows
    };
    const std::size_t charge = Outbox::kMessageCharge;
    // The rows cover empty texts, an exact fit, 5 spare bytes that cannot hold another message,
    // and large texts. In the last row 4 MiB holds 16 bare texts of 256 KiB, so the charge pushes
    // the count below 16.
    const Case cases[] = {
        {0, 4 << 20, (std::size_t{4} << 20) / charge},
        {1, 100 * (1 + charge), 100},
        {1000, 10 * (1000 + charge) + 5, 10},
        {262144, std::size_t{4} << 20, (std::size_t{4} << 20) / (262144 + charge)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text_bytes);
        boost::asio::io_context io;
        auto kill = std::make_shared<KillSwitch>(io.get_executor());
        Outbox box(io.get_executor(), kill, c.cap);
        const std::string text(c.text_bytes, 'x');
        std::size_t queued = 0;
        while (box.push(OutMessage::make_text(text))) ++queued;
        EXPECT_EQ(queued, c.admitted);
        EXPECT_TRUE(box.overflowed());
        EXPECT_TRUE(kill->fired());
    }
}

TEST(Outbox, BatchesTakeWholeMessagesInOrderUpToTheBudget) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    Outbox box(io.get_executor(), kill);
    for (const char* s : {"aaaa", "bbbb", "cccc"}) box.push(OutMessage::make_text(s));
    box.push(OutMessage::make_close());
    std::vector<OutMessage> batch;
    // The budget counts text only: 4 + 4 = 8 fits in 9 and a third text would make 12. Results are
    // appended, so batch collects all four messages over the calls.
    EXPECT_EQ(box.pop_batch(batch, 9), 2u);
    EXPECT_EQ(box.pop_batch(batch, 1), 1u);  // one message even past the budget
    EXPECT_EQ(box.pop_batch(batch, 100), 1u);
    EXPECT_EQ(box.pop_batch(batch, 100), 0u);
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(*batch[0].text + *batch[1].text + *batch[2].text, "aaaabbbbcccc");
    EXPECT_EQ(batch[3].kind, OutMessage::Kind::Close);
    EXPECT_EQ(box.queued_bytes(), 0u);
}

TEST(Outbox, ClosedQueueDropsWithoutError) {
    boost::asio::io_context io;
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    Outbox box(io.get_executor(), kill);
    box.push(OutMessage::make_text("a"));
    // Closing discards the queued "a" as well as refusing later pushes.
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
        // Drain first, then wait: one wake-up may stand for several messages, and a push landing
        // between the last try_pop() and wait() must still wake the coroutine. Only this thread
        // touches got; the producer just pushes.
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
