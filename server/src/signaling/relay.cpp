/*
 * Applies admission, host commands, relaying and departure to a room shared by a host and one
 * viewer. The room operations change its slots, PIN state and closed flag under the room's mutex
 * and queue the resulting messages before letting go, so a peer's queue follows the order of the
 * state changes. A session takes its slot first, relays next and releases the slot at exit. A
 * host's release yields an epoch and a deadline, which the grace task uses to decide whether the
 * room must end.
 */
#include "signaling/relay.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signaling/log.hpp"
#include "signaling/messages.hpp"
#include "signaling/sessions.hpp"

namespace parlowind::signaling {

namespace asio = boost::asio;
using rooms::OutMessage;

void send_json(const ClientHandle& to, std::string wire) {
    if (to.queue) to.queue->push(OutMessage::make_text(std::move(wire)));
}

void forward_text(const ClientHandle& to, std::shared_ptr<const std::string> text) {
    if (to.queue) to.queue->push(OutMessage{OutMessage::Kind::Text, std::move(text)});
}

// The final text must be queued ahead of the close frame. The kill waits in its own coroutine, so
// a caller may hold a room's lock here.
void close_client(ClientHandle client, std::optional<std::string> final_wire, asio::any_io_executor ex) {
    if (final_wire) send_json(client, std::move(*final_wire));
    if (client.queue) client.queue->push(OutMessage::make_close());
    if (client.kill) asio::co_spawn(ex, delayed_kill(client.kill, kKillDelay), asio::detached);
}

// as_tuple turns a timer error into a value instead of an exception, so the kill fires however the
// wait ends.
asio::awaitable<void> delayed_kill(std::shared_ptr<rooms::KillSwitch> kill, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    kill->fire();
}

// Needs a handle with both a queue and a kill switch; neither is checked here.
void finish_with_close(Connection& conn) {
    conn.handle().queue->push(OutMessage::make_close());
    asio::co_spawn(conn.executor(), delayed_kill(conn.handle().kill, kKillDelay), asio::detached);
}

// "+90" gives 90 and "0" is accepted as no grace at all, while "", "+", "-5" and "9s" give the
// default.
std::uint64_t parse_grace_secs(const char* text) {
    if (!text) return kDefaultGraceSecs;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return kDefaultGraceSecs;
    for (char c : s)
        if (c < '0' || c > '9') return kDefaultGraceSecs;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A number too large for 64 bits is reported through ec and takes the default, not the
    // maximum.
    if (ec != std::errc{} || end != s.data() + s.size()) return kDefaultGraceSecs;
    return value;
}

std::chrono::steady_clock::time_point grace_deadline(std::chrono::steady_clock::time_point now, std::uint64_t secs) {
    using Clock = std::chrono::steady_clock;
    // Whole seconds left before the clock's end; a longer grace waits for ever.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    // Tested before the cast and the addition, so that neither can overflow. With 100 whole
    // seconds left, 99 is added and 100 gives the clock's end.
    if (left <= 0 || secs >= static_cast<std::uint64_t>(left)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// The digits stay a string, so leading zeros count: "0420" is valid, "420" is not.
std::optional<std::string> valid_pin(const std::optional<std::string>& pin) {
    if (!pin || pin->size() != 4) return std::nullopt;
    for (char c : *pin)
        if (c < '0' || c > '9') return std::nullopt;
    return pin;
}

// The PIN is checked before the slot, so a viewer without it never learns that the room is busy.
// Only a missing or wrong PIN gives Retry; a missing one is not counted as a failure.
JoinOutcome admit_viewer(Room& room, const std::optional<std::string>& pin, const ClientHandle& self) {
    std::lock_guard lock(room.mutex);
    if (room.closed) {
        send_json(self, msg_auth_error("room_closed", kRoomClosedMessage));
        return JoinOutcome::Refused;
    }
    if (room.locked) {
        send_json(self, msg_auth_error("room_locked", kRoomLockedMessage));
        return JoinOutcome::Refused;
    }
    if (room.pin) {
        if (!pin) {
            send_json(self, msg_auth_error("pin_required", kPinRequiredMessage));
            return JoinOutcome::Retry;
        }
        if (*pin != *room.pin) {
            room.failed_attempts += 1;
            // The count belongs to the room, so reconnecting does not renew it. Wrong PINs one to
            // four report 4, 3, 2 and 1 attempts left, and the fifth locks the room.
            if (room.failed_attempts >= kPinAttempts) {
                room.locked = true;
                if (room.host) send_json(*room.host, msg_type_only("room_locked"));
                send_json(self, msg_auth_error("room_locked", kRoomLockedMessage));
                return JoinOutcome::Refused;
            }
            send_json(self, msg_auth_error("pin_invalid", pin_invalid_message(kPinAttempts - room.failed_attempts)));
            return JoinOutcome::Retry;
        }
    }
    if (room.viewer) {
        send_json(self, msg_auth_error("room_busy", kRoomBusyMessage));
        return JoinOutcome::Refused;
    }
    // Relaying needs this slot and the same mutex, so the host gets viewer_ready before any text
    // from this viewer.
    room.viewer = self;
    if (room.host) send_json(*room.host, msg_type_only("viewer_ready"));
    send_json(self, msg_joined_viewer());
    return JoinOutcome::Joined;
}

// The slot is emptied at once, so the kicked session's own release_viewer finds no match and sends
// the host no viewer_left.
void kick_viewer(Room& room, asio::any_io_executor ex) {
    std::lock_guard lock(room.mutex);
    std::optional<ClientHandle> viewer = std::exchange(room.viewer, std::nullopt);
    if (viewer) close_client(std::move(*viewer), msg_type_only("kicked"), ex);
}

// The flag is set under the same lock that evicts the viewer, so a later admit_viewer or
// register_host on this room is refused.
void close_room(Room& room, asio::any_io_executor ex) {
    std::lock_guard lock(room.mutex);
    room.closed = true;
    std::optional<ClientHandle> viewer = std::exchange(room.viewer, std::nullopt);
    if (viewer) close_client(std::move(*viewer), msg_type_only("host_left"), ex);
}

// An absent or malformed PIN leaves the room without one. The failure count and the lock are reset
// in each case, and a viewer already admitted stays.
void set_pin(Room& room, const std::optional<std::string>& pin) {
    std::lock_guard lock(room.mutex);
    room.pin = valid_pin(pin);
    room.failed_attempts = 0;
    room.locked = false;
    if (room.host) send_json(*room.host, msg_type_only("pin_updated"));
}

void handle_host_message(const HostContext& host, std::shared_ptr<const std::string> text) {
    TextInfo info = inspect_text(*text);
    if (!info.is_json) return;
    const std::string type = info.type.value_or("");
    if (info.type && type == "kick_viewer") {
        kick_viewer(*host.room, host.ex);
    } else if (info.type && type == "close_room") {
        close_room(*host.room, host.ex);
        // close_room has released the room's mutex by now, as removal from the registry requires.
        host.rooms->remove(host.room_id);
        signaling_log()->info("host closed room room={}", host.room_id);
    } else if (info.type && type == "set_pin") {
        set_pin(*host.room, info.pin);
    } else {
        // JSON with an unknown type, or with none, lands here; without a viewer it is dropped.
        std::lock_guard lock(host.room->mutex);
        if (host.room->viewer) forward_text(*host.room->viewer, std::move(text));
    }
}

void handle_viewer_message(Room& room, const ClientHandle& self, std::shared_ptr<const std::string> text) {
    // A host acts on these kinds by their type alone: only the server may send them. A text
    // that names one and that the check cannot read to its end as JSON (nested too deep, or
    // something after the value, a NUL say) is not relayed either: a parser that stops early
    // or reads deeper might still take it for one.
    if (may_pose_as_server(*text)) {
        TextInfo info = inspect_text(*text);
        if (!info.is_json || (info.type && is_server_to_host_type(*info.type))) return;
    }
    std::lock_guard lock(room.mutex);
    // A viewer that was kicked, or whose room ended, relays nothing more.
    if (!room.viewer || !room.viewer->same_as(self)) return;
    if (!room.host) return;
    // The sender of a flood is the one to go: a text that does not fit in the host's queue
    // ends this viewer, and the host keeps its connection and room for the server's messages.
    const auto offer = room.host->queue->push_within(OutMessage{OutMessage::Kind::Text, std::move(text)}, kServerReserveBytes);
    if (offer == rooms::Outbox::Offer::NoRoom && self.kill) self.kill->fire();
}

// An empty result means refused, while false means registered with no viewer present, so callers
// must tell the two apart.
std::optional<bool> register_host(Room& room, const ClientHandle& self) {
    std::lock_guard lock(room.mutex);
    // A host admitted just as the room ended (its grace ran out, or "close_room") must not
    // take the slot of a room that nobody can find any more.
    if (room.closed) return std::nullopt;
    room.host = self;
    room.host_seen = true;
    return room.viewer.has_value();
}

// If a newer host has taken the slot, the old session's exit changes nothing and starts no grace
// period.
std::optional<GraceStart> release_host(Room& room, const ClientHandle& self, std::uint64_t grace_secs) {
    std::lock_guard lock(room.mutex);
    if (!room.host || !room.host->same_as(self)) return std::nullopt;
    room.host.reset();
    // Advanced on each release, so a grace task from an earlier disconnect can tell that it is
    // outdated.
    room.host_epoch += 1;
    if (room.viewer) send_json(*room.viewer, msg_type_only("host_offline"));
    if (room.closed) return std::nullopt;
    return GraceStart{room.host_epoch, grace_deadline(std::chrono::steady_clock::now(), grace_secs)};
}

bool release_viewer(Room& room, const ClientHandle& self) {
    std::lock_guard lock(room.mutex);
    if (!room.viewer || !room.viewer->same_as(self)) return false;
    room.viewer.reset();
    if (room.host) send_json(*room.host, msg_type_only("viewer_left"));
    return true;
}

// The parameters are taken by value because the coroutine must keep the room and the registry
// alive through the wait.
asio::awaitable<void> host_grace_task(std::shared_ptr<rooms::Rooms> rooms, std::string room_id,
                                      std::shared_ptr<Room> room, std::uint64_t epoch,
                                      std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(room->mutex);
        // Say a host leaves at epoch 1, returns, and leaves again at epoch 2. The first task finds
        // the slot empty, but 2 differs from 1, so the second task's later deadline holds.
        if (room->closed || room->host || room->host_epoch != epoch) co_return;
        // Set before the removal below, so a session that already holds this room cannot join it
        // in between.
        room->closed = true;
        std::optional<ClientHandle> viewer = std::exchange(room->viewer, std::nullopt);
        if (viewer) close_client(std::move(*viewer), msg_type_only("host_left"), ex);
    }
    rooms->remove(room_id);
    signaling_log()->info("host grace expired, room destroyed room={}", room_id);
}

}  // namespace parlowind::signaling
