#pragma once
// One channel type for the whole host: bounded or unbounded, many senders, one receiver.
// Threads use the blocking calls; coroutines on the Asio runtime use async_recv(), or check
// several channels with try_recv() and wait on a WakeSignal that watches them all (see
// common/select.hpp). Closing is seen from both ends: when the last Sender is gone the
// receiver drains what is queued and then sees the end; when the Receiver is gone every
// send fails.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/wake_signal.hpp"

namespace parlowind {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Ok, Timeout, Closed };

template <class T>
struct TrySendResult {
    SendStatus status = SendStatus::Sent;
    std::optional<T> value;  // handed back unless it was sent
    explicit operator bool() const { return status == SendStatus::Sent; }
};

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Closed;
    std::optional<T> value;  // present when status is Ok
};

namespace detail {

template <class T>
struct ChannelCore {
    using WakeState = detail::WakeState;
    explicit ChannelCore(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    // The signal of the coroutine that watches this channel, rung after every push and at
    // the end. Rung under the lock, so a watcher that checks after a ring sees the value.
    std::shared_ptr<WakeState> watcher;

    bool full() const { return capacity != 0 && queue.size() >= capacity; }

    void ring_locked() {
        if (watcher) watcher->ring();
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { detach(); }

    // Waits while a bounded channel is full. False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!core_) return false;
        std::unique_lock lock(core_->mutex);
        core_->not_full.wait(lock, [&] { return !core_->receiver_alive || !core_->full(); });
        if (!core_->receiver_alive) return false;
        push_locked(std::move(value));
        return true;
    }

    // Never waits: a full or closed channel hands the value back.
    TrySendResult<T> try_send(T value) {
        if (!core_) return {SendStatus::Closed, std::move(value)};
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return {SendStatus::Closed, std::move(value)};
        if (core_->full()) return {SendStatus::Full, std::move(value)};
        push_locked(std::move(value));
        return {SendStatus::Sent, std::nullopt};
    }

    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }

    void detach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) {
            core_->not_empty.notify_all();
            core_->ring_locked();
        }
    }

    void push_locked(T value) {
        core_->queue.push_back(std::move(value));
        core_->not_empty.notify_one();
        core_->ring_locked();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
            own_signal_ = std::move(other.own_signal_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for a value; none once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        std::unique_lock lock(core_->mutex);
        core_->not_empty.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }

    template <class Rep, class Period>
    RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(core_->mutex);
        bool ready = core_->not_empty.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (!ready) return {RecvStatus::Timeout, std::nullopt};
        auto v = pop_locked();
        if (!v) return {RecvStatus::Closed, std::nullopt};
        return {RecvStatus::Ok, std::move(v)};
    }

    // Never waits: Timeout means "nothing queued right now".
    RecvResult<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        if (core_->queue.empty()) return {core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
        return {RecvStatus::Ok, pop_locked()};
    }

    // Rings `signal` after every push to this channel and at its end (a ring may also come
    // with nothing to take). One signal at a time: a later watch, or async_recv, replaces
    // the earlier one. `signal` is a WakeSignal, or a ThreadWake for a waiting thread.
    template <class Signal>
    void watch(const Signal& signal) {
        std::lock_guard lock(core_->mutex);
        core_->watcher = signal.state();
        if (!core_->queue.empty() || core_->senders == 0) core_->ring_locked();
    }

    template <class Signal>
    void unwatch(const Signal& signal) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (core_->watcher == signal.state()) core_->watcher.reset();
    }

    // For a coroutine on the Asio runtime: the next value, none at the end. It takes a value
    // only when it returns it: cancelled (for instance as the losing branch of `||`), it ends
    // with operation_aborted, which it throws, and leaves every value queued.
    boost::asio::awaitable<std::optional<T>> async_recv() {
        for (;;) {
            auto got = try_recv();
            if (got.status == RecvStatus::Ok) co_return std::move(got.value);
            if (got.status == RecvStatus::Closed) co_return std::nullopt;
            if (!own_signal_) own_signal_ = std::make_unique<WakeSignal>(co_await boost::asio::this_coro::executor);
            watch(*own_signal_);
            co_await own_signal_->wait();
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    }

    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->queue.size();
    }

    // Closes the channel from the receiving end: senders fail from now on; queued values are dropped.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->watcher.reset();
            dropped.swap(core_->queue);
            core_->not_full.notify_all();
        }
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    std::optional<T> pop_locked() {
        if (core_->queue.empty()) return std::nullopt;
        T v = std::move(core_->queue.front());
        core_->queue.pop_front();
        core_->not_full.notify_one();
        return v;
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
    std::unique_ptr<WakeSignal> own_signal_;  // async_recv's, made on first use
};

// capacity 0: unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace parlowind
