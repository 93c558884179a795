#pragma once
// The room registry: every live room in memory, sharded, each room behind its own lock.
// Knows nothing of HTTP or WebSockets: a connected client is reached only through its
// ClientHandle (an outgoing queue and a kill notification).
//
// Contract used by the HTTP layer (server/src/main) — keep these signatures:
//   std::string random_token(std::size_t n);
//   class Rooms { create, status, find, remove, cleanup, count };
//   boost::asio::awaitable<void> sweep_task(std::shared_ptr<Rooms>);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace parlowind::rooms {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxRooms = 4096;
inline constexpr std::size_t kRoomIdLength = 22;
inline constexpr std::size_t kHostTokenLength = 32;
inline constexpr std::chrono::seconds kMaxRoomAge{21600};
inline constexpr std::chrono::seconds kSweepPeriod{300};
// A room whose host never connected within this time of its creation is ended by the
// cleanup: otherwise a few addresses within the creation rate limit could hold the whole
// registry for hours with rooms nobody uses.
inline constexpr std::chrono::seconds kHostlessRoomAge{300};
inline constexpr std::string_view kTokenAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string random_token(std::size_t n);

struct RoomStatus {
    bool exists = true;
    bool has_pin = false;
    bool busy = false;
};

struct Room;  // defined in room.hpp together with ClientHandle

class Rooms {
public:
    Rooms();
    // `now` replaces the steady clock for creation times (tests move time with it).
    explicit Rooms(std::function<Clock::time_point()> now);
    ~Rooms();
    Rooms(const Rooms&) = delete;
    Rooms& operator=(const Rooms&) = delete;

    // pin: absent, or four ASCII digits (validated by the caller).
    // Returns (room id, host token), or none when the registry is full.
    std::optional<std::pair<std::string, std::string>> create(std::optional<std::string> pin);
    std::optional<RoomStatus> status(const std::string& room_id) const;
    std::shared_ptr<Room> find(const std::string& room_id) const;
    std::shared_ptr<Room> remove(const std::string& room_id);
    // Removes rooms 6 hours old or more, and rooms whose host never connected that are
    // kHostlessRoomAge old or more (those are also marked closed, so a host admitted at that
    // moment is refused at registration).
    void cleanup(Clock::time_point now);
    std::size_t count() const;
    // The registry's clock (the steady clock unless one was injected).
    Clock::time_point now() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs Rooms::cleanup at start and every 300 s after, for ever.
boost::asio::awaitable<void> sweep_task(std::shared_ptr<Rooms> rooms);

}  // namespace parlowind::rooms
