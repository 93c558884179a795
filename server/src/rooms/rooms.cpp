/*
 * Keeps the live rooms in 32 hash maps, each behind its own shared mutex, so work on one room id
 * blocks only its shard. Lookups hand out shared pointers: a room taken out of the map lives on
 * for whoever still holds it. Locks nest in one order, shard before room, as cleanup does; calling
 * the registry while holding a room's mutex could therefore deadlock.
 */
#include "rooms/rooms.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "rooms/room.hpp"

namespace parlowind::rooms {

namespace {

constexpr std::size_t kShards = 32;

struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
};

}  // namespace

struct Rooms::Impl {
    std::function<Clock::time_point()> now;
    std::array<Shard, kShards> shards;

    Shard& shard_for(const std::string& id) { return shards[std::hash<std::string>{}(id) % kShards]; }
    const Shard& shard_for(const std::string& id) const {
        return shards[std::hash<std::string>{}(id) % kShards];
    }
};

Rooms::Rooms() : Rooms([] { return Clock::now(); }) {}

Rooms::Rooms(std::function<Clock::time_point()> now) : impl_(std::make_unique<Impl>()) {
    impl_->now = std::move(now);
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Rooms::~Rooms() = default;

Clock::time_point Rooms::now() const { return impl_->now(); }

std::size_t Rooms::count() const {
    // One shard at a time: not a snapshot of all shards at once.
    std::size_t total = 0;
    for (const Shard& shard : impl_->shards) {
        std::shared_lock lock(shard.mutex);
        total += shard.rooms.size();
    }
    return total;
}

std::optional<std::pair<std::string, std::string>> Rooms::create(std::optional<std::string> pin) {
    // Expired rooms are swept only when the registry looks full, and creation fails only if that
    // frees nothing below the limit. Both calls lock the shards themselves, so no shard lock may
    // be held here.
    if (count() >= kMaxRooms) {
        cleanup(now());
        if (count() >= kMaxRooms) return std::nullopt;
    }
    std::string id = random_token(kRoomIdLength);
    std::string token = random_token(kHostTokenLength);
    // The room gets its own copy of the token, as the original is moved into the result.
    auto room = std::make_shared<Room>(token, std::move(pin), now());
    Shard& shard = impl_->shard_for(id);
    {
        std::unique_lock lock(shard.mutex);
        shard.rooms.insert_or_assign(id, std::move(room));
    }
    return std::make_pair(std::move(id), std::move(token));
}

std::shared_ptr<Room> Rooms::find(const std::string& room_id) const {
    const Shard& shard = impl_->shard_for(room_id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.rooms.find(room_id);
    if (it == shard.rooms.end()) return nullptr;
    return it->second;
}

std::optional<RoomStatus> Rooms::status(const std::string& room_id) const {
    std::shared_ptr<Room> room = find(room_id);
    if (!room) return std::nullopt;
    // The shard lock is already released here; find gave back a shared pointer, so a concurrent
    // remove can't destroy the room meanwhile.
    std::lock_guard lock(room->mutex);
    return RoomStatus{true, room->pin.has_value(), room->viewer.has_value()};
}

std::shared_ptr<Room> Rooms::remove(const std::string& room_id) {
    Shard& shard = impl_->shard_for(room_id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.rooms.find(room_id);
    if (it == shard.rooms.end()) return nullptr;
    // Moved out before the erase so the caller receives the room. Of two concurrent removals, one
    // gets it and the other null.
    std::shared_ptr<Room> room = std::move(it->second);
    shard.rooms.erase(it);
    return room;
}

void Rooms::cleanup(Clock::time_point now) {
    for (Shard& shard : impl_->shards) {
        std::unique_lock shard_lock(shard.mutex);
        for (auto it = shard.rooms.begin(); it != shard.rooms.end();) {
            bool remove = false;
            {
                Room& room = *it->second;
                std::lock_guard room_lock(room.mutex);
                // Whole seconds; a creation time in the future counts as age zero.
                auto age = now > room.created_at
                               ? std::chrono::duration_cast<std::chrono::seconds>(now - room.created_at)
                               : std::chrono::seconds{0};
                // Ages are cut to whole seconds, so a hostless room at 299.9 s counts as 299 and
                // stays until 300.
                if (age >= kMaxRoomAge) {
                    remove = true;
                } else if (!room.host_seen && age >= kHostlessRoomAge) {
                    room.closed = true;
                    remove = true;
                }
            }
            // Runs after room_lock has ended: erasing may destroy the room, and its mutex must not
            // be locked then. erase returns the next iterator, so the loop doesn't step past an
            // entry.
            it = remove ? shard.rooms.erase(it) : std::next(it);
        }
    }
}

}  // namespace parlowind::rooms
