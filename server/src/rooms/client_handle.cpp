/*
 * Carries outgoing messages from many producers to one client session, under a byte cap. Each
 * Outbox change happens under its mutex, and the one-permit wake channel is signalled after the
 * lock is released. A permit only means "look again": several pushes may share one, so the
 * consumer has to drain the queue before it waits anew. An overflow ends the queue for good and
 * fires the KillSwitch.
 */
#include "rooms/room.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace parlowind::rooms {

namespace asio = boost::asio;

OutMessage OutMessage::make_text(std::string s) {
    return OutMessage{Kind::Text, std::make_shared<const std::string>(std::move(s))};
}

OutMessage OutMessage::make_close() { return OutMessage{Kind::Close, nullptr}; }

KillSwitch::KillSwitch(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

void KillSwitch::fire() {
    // Set before the permit is sent, so a waiter woken by it already sees fired() as true. The
    // flag stays set after wait() has used up the permit.
    fired_ = true;
    // A full channel already holds the permit.
    channel_.try_send(boost::system::error_code{});
}

asio::awaitable<void> KillSwitch::wait() {
    co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
}

bool KillSwitch::fired() const { return fired_; }

Outbox::Outbox(asio::any_io_executor ex, std::shared_ptr<KillSwitch> on_overflow, std::size_t cap_bytes)
    : cap_(cap_bytes), on_overflow_(std::move(on_overflow)), wake_(std::move(ex), 1) {}

bool Outbox::push(OutMessage m) {
    bool overflow_now = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || overflowed_) return false;
        if (bytes_ + cost(m) > cap_) {
            overflowed_ = true;
            overflow_now = true;
            queue_.clear();
            bytes_ = 0;
        } else {
            bytes_ += cost(m);
            queue_.push_back(std::move(m));
        }
    }
    // Fired with the mutex released, and only by the push that overflowed; later pushes return
    // early above.
    if (overflow_now && on_overflow_) on_overflow_->fire();
    wake_.try_send(boost::system::error_code{});
    return !overflow_now;
}

Outbox::Offer Outbox::push_within(OutMessage m, std::size_t keep_free) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || overflowed_) return Offer::Ended;
        // With a cap of 1000, 500 bytes queued and keep_free 300, a 100-byte text costs 228 and is
        // turned away, since 1028 exceeds 1000.
        if (bytes_ + cost(m) + keep_free > cap_) return Offer::NoRoom;
        bytes_ += cost(m);
        queue_.push_back(std::move(m));
    }
    wake_.try_send(boost::system::error_code{});
    return Offer::Queued;
}

std::optional<OutMessage> Outbox::try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    OutMessage m = std::move(queue_.front());
    queue_.pop_front();
    // Taken from m, because the moved-from front no longer holds its text.
    bytes_ -= cost(m);
    return m;
}

std::size_t Outbox::pop_batch(std::vector<OutMessage>& out, std::size_t max_bytes) {
    std::lock_guard lock(mutex_);
    std::size_t taken = 0, text_bytes = 0;
    // The first message is taken whatever its size, or one longer than max_bytes would block the
    // queue. With a limit of 100 and texts of 60, 30 and 20, two are taken.
    while (!queue_.empty() && (taken == 0 || text_bytes + queue_.front().size() <= max_bytes)) {
        text_bytes += queue_.front().size();
        // Must come before the move below, which empties the text pointer and would leave only the
        // fixed charge to subtract.
        bytes_ -= cost(queue_.front());
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
        ++taken;
    }
    return taken;
}

asio::awaitable<void> Outbox::wait() {
    co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void Outbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        bytes_ = 0;
    }
    wake_.try_send(boost::system::error_code{});
}

void Outbox::clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    bytes_ = 0;
}

bool Outbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool Outbox::overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

std::size_t Outbox::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace parlowind::rooms
