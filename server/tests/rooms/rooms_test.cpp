/*
 * Checks the room registry: token generation, creating, finding and removing rooms, expiry by age,
 * the cap on rooms, and the periodic sweep. Rooms are shared objects with their own mutex, so
 * tests lock a room before touching its fields, and a room outlives its removal while someone
 * holds it. Two age limits apply: six hours for a room whose host has been seen, and the shorter
 * kHostlessRoomAge for one whose host never came. Expiry tests replace the clock with a
 * hand-driven one, so hours pass without waiting.
 */
#include <atomic>
#include <thread>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rooms/room.hpp"
#include "rooms/rooms.hpp"

using namespace parlowind::rooms;
using namespace std::chrono_literals;

namespace {

// A clock that only moves when the test says so.
struct FakeClock {
    // Shared with the functions fn() returns, so advance() is seen by a Rooms that already holds
    // one, and the counter lives as long as either side needs it.
    std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(1'000'000'000);
    Clock::time_point now() const { return Clock::time_point{Clock::duration{ticks->load()}}; }
    void advance(Clock::duration d) { *ticks += d.count(); }
    std::function<Clock::time_point()> fn() const {
        auto t = ticks;
        return [t] { return Clock::time_point{Clock::duration{t->load()}}; };
    }
};

// A room whose host has connected, so only the age rule applies to it.
std::string create_hosted(Rooms& rooms) {
    // Needs a free place in the registry: create() returns an empty optional when it is full, and
    // this dereferences it unchecked.
    std::string id = rooms.create(std::nullopt)->first;
    auto room = rooms.find(id);
    std::lock_guard lock(room->mutex);
    room->host_seen = true;
    return id;
}

}  // namespace

TEST(RandomToken, LengthAndAlphabet) {
    for (std::size_t n : {0u, 1u, 22u, 32u, 1000u}) {
        std::string t = random_token(n);
        ASSERT_EQ(t.size(), n);
        for (char c : t) EXPECT_NE(kTokenAlphabet.find(c), std::string_view::npos) << c;
    }
}

TEST(RandomToken, UsesWholeAlphabetAndDoesNotRepeat) {
    std::set<char> seen;
    std::set<std::string> tokens;
    // 2000 ids of 22 characters are 44,000 draws, about 710 for each of the 62 characters, so a
    // missing one means a broken generator rather than bad luck.
    for (int i = 0; i < 2000; ++i) {
        std::string t = random_token(kRoomIdLength);
        seen.insert(t.begin(), t.end());
        tokens.insert(t);
    }
    EXPECT_EQ(seen.size(), 62u);
    EXPECT_EQ(tokens.size(), 2000u);
}

TEST(Rooms, CreateGivesIdTokenAndFreshRoom) {
    Rooms rooms;
    auto created = rooms.create(std::string("1234"));
    ASSERT_TRUE(created);
    auto& [id, token] = *created;
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(token.size(), 32u);
    auto room = rooms.find(id);
    ASSERT_TRUE(room);
    std::lock_guard lock(room->mutex);
    EXPECT_EQ(room->host_token, token);
    EXPECT_EQ(room->pin, std::optional<std::string>("1234"));
    EXPECT_FALSE(room->host);
    EXPECT_FALSE(room->viewer);
    EXPECT_EQ(room->host_epoch, 0u);
    EXPECT_EQ(room->failed_attempts, 0u);
    EXPECT_FALSE(room->locked);
    EXPECT_FALSE(room->closed);
}

TEST(Rooms, StatusReportsPinAndViewer) {
    boost::asio::io_context io;
    Rooms rooms;
    auto open = rooms.create(std::nullopt)->first;
    auto with_pin = rooms.create(std::string("0000"))->first;
    EXPECT_EQ(rooms.status(open)->has_pin, false);
    EXPECT_EQ(rooms.status(with_pin)->has_pin, true);
    EXPECT_EQ(rooms.status(open)->busy, false);
    EXPECT_TRUE(rooms.status(open)->exists);
    auto kill = std::make_shared<KillSwitch>(io.get_executor());
    {
        auto room = rooms.find(open);
        std::lock_guard lock(room->mutex);
        room->viewer = ClientHandle{std::make_shared<Outbox>(io.get_executor(), kill), kill};
    }
    EXPECT_EQ(rooms.status(open)->busy, true);
    // An unknown id gives an empty result, not a status with exists set to false.
    EXPECT_FALSE(rooms.status("nope"));
}

TEST(Rooms, IdsAreCaseSensitive) {
    Rooms rooms;
    std::string id = rooms.create(std::nullopt)->first;
    std::string flipped = id;
    // Digits have no case and stay as they are; the unsigned char cast is needed because isupper()
    // and islower() are undefined for negative values.
    for (char& c : flipped) {
        if (std::isupper(static_cast<unsigned char>(c))) c = static_cast<char>(std::tolower(c));
        else if (std::islower(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(c));
    }
    ASSERT_NE(flipped, id);  // 22 characters from 62: practically never all digits
    EXPECT_TRUE(rooms.find(id));
    EXPECT_FALSE(rooms.find(flipped));
}

TEST(Rooms, RemoveReturnsRoomOnce) {
    Rooms rooms;
    std::string id = rooms.create(std::nullopt)->first;
    auto held = rooms.find(id);
    auto removed = rooms.remove(id);
    EXPECT_EQ(removed, held);
    EXPECT_FALSE(rooms.find(id));
    EXPECT_FALSE(rooms.remove(id));
    EXPECT_EQ(rooms.count(), 0u);
    // A holder keeps a removed room alive and usable.
    std::lock_guard lock(held->mutex);
    held->failed_attempts = 3;
}

TEST(Rooms, CleanupComparesWholeSeconds) {
    FakeClock clock;
    Rooms rooms(clock.fn());
    std::string id = create_hosted(rooms);
    auto created = clock.now();
    // An age of 21599.9 s is cut down to 21599, below the six-hour limit of 21600 s; reaching the
    // limit exactly is enough for removal.
    rooms.cleanup(created + 21599s + 900ms);
    EXPECT_TRUE(rooms.find(id));
    rooms.cleanup(created + 21600s);
    EXPECT_FALSE(rooms.find(id));
}

TEST(Rooms, CleanupTreatsFutureCreationAsAgeZero) {
    FakeClock clock;
    Rooms rooms(clock.fn());
    std::string id = create_hosted(rooms);
    // The sweep time lies 100000 s before creation, as after a clock step backwards. The negative
    // age must count as zero and not turn into a huge one.
    rooms.cleanup(clock.now() - 100000s);
    EXPECT_TRUE(rooms.find(id));
}

TEST(Rooms, CleanupRemovesOnlyOldRooms) {
    FakeClock clock;
    Rooms rooms(clock.fn());
    std::string old_id = create_hosted(rooms);
    clock.advance(3h);
    std::string young_id = create_hosted(rooms);
    // The old room is now exactly 6 hours old and the young one 3.
    clock.advance(3h);
    rooms.cleanup(clock.now());
    EXPECT_FALSE(rooms.find(old_id));
    EXPECT_TRUE(rooms.find(young_id));
    EXPECT_EQ(rooms.count(), 1u);
}

TEST(Rooms, CapIsFourThousandNinetySix) {
    FakeClock clock;
    Rooms rooms(clock.fn());
    for (std::size_t i = 0; i < kMaxRooms; ++i) ASSERT_FALSE(create_hosted(rooms).empty()) << i;
    EXPECT_EQ(rooms.count(), kMaxRooms);
    // One second short of six hours, so the cleanup that create() tries on a full registry frees
    // nothing and the call is refused.
    clock.advance(21599s);
    EXPECT_FALSE(rooms.create(std::string("1234")));
    EXPECT_EQ(rooms.count(), kMaxRooms);
}

TEST(Rooms, FullRegistryMakesRoomByRemovingOldOnes) {
    FakeClock clock;
    Rooms rooms(clock.fn());
    std::string old_id = create_hosted(rooms);
    clock.advance(1h);
    for (std::size_t i = 1; i < kMaxRooms; ++i) ASSERT_FALSE(create_hosted(rooms).empty());
    clock.advance(5h);  // the first room is now exactly 6 hours old, the rest 5
    auto created = rooms.create(std::nullopt);
    ASSERT_TRUE(created);
    EXPECT_FALSE(rooms.find(old_id));
    EXPECT_TRUE(rooms.find(created->first));
    // One room expired and one was added, so the registry is full again.
    EXPECT_EQ(rooms.count(), kMaxRooms);
}

TEST(Rooms, RoomWhoseHostNeverCameEndsAfterFiveMinutes) {
    FakeClock clock;
    Rooms rooms(clock.fn());
    std::string hostless = rooms.create(std::nullopt)->first;
    std::string hosted = create_hosted(rooms);
    // Taken before the sweep, because find() no longer returns the room once it is removed and the
    // closed flag is checked afterwards.
    auto room = rooms.find(hostless);
    rooms.cleanup(clock.now() + kHostlessRoomAge - 1s);
    EXPECT_TRUE(rooms.find(hostless));
    rooms.cleanup(clock.now() + kHostlessRoomAge);
    EXPECT_FALSE(rooms.find(hostless));
    EXPECT_TRUE(rooms.find(hosted));
    std::lock_guard lock(room->mutex);
    EXPECT_TRUE(room->closed);  // a host admitted at this moment is refused at registration
}

TEST(Rooms, FullRegistryOfHostlessRoomsMakesRoomAfterFiveMinutes) {
    FakeClock clock;
    Rooms rooms(clock.fn());
    for (std::size_t i = 0; i < kMaxRooms; ++i) ASSERT_TRUE(rooms.create(std::nullopt)) << i;
    EXPECT_FALSE(rooms.create(std::nullopt));
    clock.advance(kHostlessRoomAge);
    EXPECT_TRUE(rooms.create(std::nullopt));
    // All the hostless rooms expired together, so only the newly created one is left.
    EXPECT_EQ(rooms.count(), 1u);
}

TEST(Rooms, ConcurrentUseIsSafe) {
    Rooms rooms;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // At most 101 rooms per thread are alive at once, 808 in total, well below the cap, so
        // create() has no reason to fail. A failed ASSERT only leaves this lambda, so the other
        // threads carry on and are still joined.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto c = rooms.create(std::nullopt);
                ASSERT_TRUE(c);
                EXPECT_TRUE(rooms.status(c->first));
                // Odd rounds remove their room, leaving 100 of 200 per thread. The cleanup below
                // runs at the current time and finds no room old enough to take.
                if (i % 2) {
                    EXPECT_TRUE(rooms.remove(c->first));
                }
                rooms.cleanup(rooms.now());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rooms.count(), 8u * 100u);
}

TEST(SweepTask, FirstSweepRunsAtStart) {
    FakeClock clock;
    auto rooms = std::make_shared<Rooms>(clock.fn());
    std::string old_id = rooms->create(std::nullopt)->first;
    // Six hours exceeds both age limits, so the old room is due although its host was never seen;
    // the young one is created after the jump and has age zero.
    clock.advance(6h);
    std::string young_id = rooms->create(std::nullopt)->first;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, sweep_task(rooms), boost::asio::detached);
    // The first tick is due at once; the next one is 300 s away.
    io.run_for(200ms);
    EXPECT_FALSE(rooms->find(old_id));
    EXPECT_TRUE(rooms->find(young_id));
    // The young room is now overdue too, so its survival shows that no sweep ran: the pause
    // between sweeps follows real time, not the fake clock. The earlier run_for() timed out with
    // work pending, so the context can run on without a restart.
    clock.advance(6h);
    io.run_for(200ms);
    EXPECT_TRUE(rooms->find(young_id));  // no second sweep before 300 s
    io.stop();
}
