#pragma once
// A room and the handle by which it reaches a connected client.
//
// A client's session owns an Outbox (its outgoing queue) and a KillSwitch. The room holds
// a ClientHandle, a copy of both references, in its host or viewer slot. Whoever holds the
// room's lock may queue messages or fire the kill switch: neither ever waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "rooms/rooms.hpp"

namespace parlowind::rooms {

// One outgoing WebSocket message: a text frame, or a close frame without a close code.
struct OutMessage {
    enum class Kind { Text, Close };
    Kind kind = Kind::Text;
    // Shared and immutable: the same text may sit in several queues at once.
    std::shared_ptr<const std::string> text;

    static OutMessage make_text(std::string s);
    static OutMessage make_close();
    std::size_t size() const { return text ? text->size() : 0; }
};

// A one-shot notification that stores one permit when nobody waits, so a fire is never lost.
class KillSwitch {
public:
    explicit KillSwitch(boost::asio::any_io_executor ex);
    void fire();                                 // never blocks; safe from any thread
    boost::asio::awaitable<void> wait();         // returns once fired (at once if a permit is stored)
    bool fired() const;

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
    std::atomic<bool> fired_{false};
};

// A client's outgoing queue: many producers, one consumer (the client's own session).
// Its size is capped in bytes: a client that does not read its messages must not be able to
// make the server hold an unbounded amount of memory. On overflow the queue drops what it
// holds, refuses everything after, and fires the client's kill switch.
class Outbox {
public:
    static constexpr std::size_t kDefaultCapBytes = std::size_t{4} << 20;
    // What a queued message costs beyond its text: the queue slot, the shared text's control
    // block and allocation. Counting it keeps a flood of tiny or empty messages from being free.
    static constexpr std::size_t kMessageCharge = 128;
    // What one message counts against the cap.
    static std::size_t cost(const OutMessage& m) { return m.size() + kMessageCharge; }

    Outbox(boost::asio::any_io_executor ex, std::shared_ptr<KillSwitch> on_overflow,
           std::size_t cap_bytes = kDefaultCapBytes);

    // Queues a message; false when it was dropped (queue closed or overflowing). Never blocks.
    bool push(OutMessage m);
    // Queues a message only when `keep_free` bytes of the cap stay free after it. When it does
    // not fit, nothing is dropped and the kill switch is not fired: the caller decides.
    enum class Offer { Queued, NoRoom, Ended };
    Offer push_within(OutMessage m, std::size_t keep_free);
    std::optional<OutMessage> try_pop();
    // Moves queued messages to `out`, oldest first, until about `max_bytes` of text are taken
    // (at least one message when any is queued). Returns how many were taken.
    std::size_t pop_batch(std::vector<OutMessage>& out, std::size_t max_bytes);
    // Waits until something may have been queued (or the queue was closed).
    boost::asio::awaitable<void> wait();
    // Drops what is queued and refuses every later message (the session has ended).
    void close();
    // Drops what is queued, without closing.
    void clear();
    bool closed() const;
    bool overflowed() const;
    std::size_t queued_bytes() const;

private:
    mutable std::mutex mutex_;
    std::deque<OutMessage> queue_;
    std::size_t bytes_ = 0;
    std::size_t cap_;
    bool closed_ = false;
    bool overflowed_ = false;
    std::shared_ptr<KillSwitch> on_overflow_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// A connected client as a room holds it. Copying copies both references; dropping a handle
// closes nothing (the session keeps its own references).
struct ClientHandle {
    std::shared_ptr<Outbox> queue;
    std::shared_ptr<KillSwitch> kill;

    // Two handles are the same client when they share the queue.
    bool same_as(const ClientHandle& other) const { return queue == other.queue; }
};

// One room. Every field is read and changed only under `mutex`.
struct Room {
    Room(std::string token, std::optional<std::string> room_pin, Clock::time_point created)
        : host_token(std::move(token)), pin(std::move(room_pin)), created_at(created) {}

    std::mutex mutex;

    const std::string host_token;
    std::optional<std::string> pin;
    const Clock::time_point created_at;
    std::optional<ClientHandle> host;
    std::optional<ClientHandle> viewer;
    std::uint64_t host_epoch = 0;
    std::uint32_t failed_attempts = 0;
    bool locked = false;
    bool closed = false;
    // A host has registered at least once; a room that never saw one is ended early.
    bool host_seen = false;
};

}  // namespace parlowind::rooms
