#pragma once
// What the sessions do to a room and to each other's queues. Nothing here waits: it runs
// under a room's lock or queues messages, so sessions and tests can call it directly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rooms/room.hpp"
#include "rooms/rooms.hpp"

namespace parlowind::signaling {

using rooms::ClientHandle;
using rooms::Room;

inline constexpr std::chrono::seconds kKillDelay{2};
inline constexpr std::uint64_t kDefaultGraceSecs = 60;
inline constexpr std::uint32_t kPinAttempts = 5;
// Room kept free in a host's queue for the server's own messages: a viewer's text that would
// take it is not queued.
inline constexpr std::size_t kServerReserveBytes = 64 * 1024;

// Queues a server message (already in wire form); a closed queue drops it.
void send_json(const ClientHandle& to, std::string wire);
// Queues a client's text unchanged.
void forward_text(const ClientHandle& to, std::shared_ptr<const std::string> text);
// Final message (if any), a close frame, and the kill 2 s later for a peer that does not answer.
void close_client(ClientHandle client, std::optional<std::string> final_wire, boost::asio::any_io_executor ex);
boost::asio::awaitable<void> delayed_kill(std::shared_ptr<rooms::KillSwitch> kill, std::chrono::milliseconds delay);

// PARLOWIND_HOST_GRACE_SECS: digits with an optional leading "+", no overflow; else 60.
std::uint64_t parse_grace_secs(const char* text);
// Now plus the grace period, saturated at the clock's end instead of wrapping.
std::chrono::steady_clock::time_point grace_deadline(std::chrono::steady_clock::time_point now, std::uint64_t secs);

enum class JoinOutcome { Joined, Retry, Refused };

// The viewer's login, entirely under the room's lock.
JoinOutcome admit_viewer(Room& room, const std::optional<std::string>& pin, const ClientHandle& self);

// The host's commands. `ex` runs the delayed kills.
void kick_viewer(Room& room, boost::asio::any_io_executor ex);
// Marks the room closed and sends the viewer away; the caller removes it from the registry
// after this returns (never under the room's lock).
void close_room(Room& room, boost::asio::any_io_executor ex);
void set_pin(Room& room, const std::optional<std::string>& pin);

// A four-byte string of ASCII digits, else no PIN.
std::optional<std::string> valid_pin(const std::optional<std::string>& pin);

struct HostContext {
    std::shared_ptr<rooms::Rooms> rooms;
    std::string room_id;
    std::shared_ptr<Room> room;
    boost::asio::any_io_executor ex;
};

// One text from the host: a command, or relayed to the viewer when it is JSON.
void handle_host_message(const HostContext& host, std::shared_ptr<const std::string> text);

// One text from an admitted viewer: relayed to the host unless it poses as a server message
// or this viewer no longer holds the viewer slot. A text that does not fit in the host's queue
// fires this viewer's kill.
void handle_viewer_message(Room& room, const ClientHandle& self, std::shared_ptr<const std::string> text);

// Registration of a host session: takes the host slot (a handle already there is dropped)
// unless the room has ended since admission (closed by the host or by the grace expiry).
// Returns whether a viewer is present, or none when the room has ended.
std::optional<bool> register_host(Room& room, const ClientHandle& self);

struct GraceStart {
    std::uint64_t epoch;
    std::chrono::steady_clock::time_point deadline;
};
// Exit steps of a host session, under the room's lock and only while the slot still holds
// `self`: empties the slot, counts the disconnect, tells the viewer. Returns the grace period
// to start when the room is still open.
std::optional<GraceStart> release_host(Room& room, const ClientHandle& self, std::uint64_t grace_secs);

// Exit steps of an admitted viewer, only while the slot still holds `self`: empties the
// slot and tells the host. True when the slot was emptied.
bool release_viewer(Room& room, const ClientHandle& self);

// Runs its function when the scope ends, also through an exception, so that a session's
// exit steps are never skipped.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        try {
            f_();
        } catch (...) {
        }
    }

private:
    F f_;
};

// Ends the room after `deadline` unless a host came back, the room was closed, or another
// disconnect (a newer epoch) took over.
boost::asio::awaitable<void> host_grace_task(std::shared_ptr<rooms::Rooms> rooms, std::string room_id,
                                             std::shared_ptr<Room> room, std::uint64_t epoch,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace parlowind::signaling
