#pragma once
// A wake-up signal for one waiting coroutine, rung from any thread. It carries no data: a
// ring only says "look again", so a ring that nobody waits for is kept as one pending flag
// and a lost ring loses nothing. Channels ring the signal that watches them after every
// push and at their end; a coroutine checks its channels first and waits only when nothing
// is ready.
//
// A parked wait belongs to the async runtime, as Asio's own waits do: when the runtime shuts
// down, parked waits are destroyed with it and later rings do nothing, so a thread that
// sends after the runtime is gone never touches freed memory.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace parlowind {

namespace detail {

struct WakeRegistry;

struct WakeState {
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    std::mutex mutex;
    std::condition_variable rung;  // for a waiting thread (ThreadWake)
    bool pending = false;
    bool dead = false;  // the runtime has shut down: nothing may be posted to it any more
    // The parked wait, if any. (Kept in an optional: the handler's own move assignment
    // recurses without end in this Asio version; only its move constructor is used.)
    std::optional<Handler> handler;
    boost::asio::any_io_executor executor;  // where the parked wait resumes (tracking work)
    std::shared_ptr<WakeRegistry> registry;

    // Any thread. Completes a parked wait on its own executor, or leaves the flag pending.
    void ring();

    // Hands a parked handler to its executor. The cancellation slot is cleared there, on
    // the waiter's own executor, never by the ringing thread: clearing it here would race
    // with a cancellation being emitted into it.
    static void resume(Handler handler, const boost::asio::any_io_executor& executor, boost::system::error_code ec);
};

// Registers a state with the runtime that its waits resume on.
void register_wake_state(const std::shared_ptr<WakeState>& state, const boost::asio::any_io_executor& executor);
void unregister_wake_state(WakeState& state);

}  // namespace detail

class WakeSignal {
public:
    // `executor`: the runtime (or a strand of it) whose coroutines wait on this signal.
    explicit WakeSignal(const boost::asio::any_io_executor& executor);
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Any thread.
    void ring() const { state_->ring(); }

    // Completes at once when rung since the last wait, else when rung next. Cancelling it
    // (for instance the losing branch of `||`) ends it with operation_aborted, which
    // use_awaitable throws; nothing is lost then, since the signal holds no data.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto wait(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_](auto handler) {
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                std::unique_lock lock(state->mutex);
                if (state->pending) {
                    state->pending = false;
                    lock.unlock();
                    detail::WakeState::resume(std::move(handler), ex, {});
                    return;
                }
                state->handler.emplace(std::move(handler));
                // A parked wait keeps its runtime busy, as a pending timer or read does.
                state->executor = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
                // The slot must be taken from the stored handler: one assigned before the
                // handler is type-erased is lost.
                auto slot = boost::asio::get_associated_cancellation_slot(*state->handler);
                if (slot.is_connected()) {
                    std::weak_ptr<detail::WakeState> weak = state;
                    slot.assign([weak](boost::asio::cancellation_type) {
                        using Handler = detail::WakeState::Handler;
                        auto s = weak.lock();
                        if (!s) return;
                        std::unique_lock l(s->mutex);
                        if (!s->handler) return;
                        Handler h(std::move(*s->handler));
                        s->handler.reset();
                        auto executor = std::move(s->executor);
                        s->executor = {};
                        l.unlock();
                        detail::WakeState::resume(std::move(h), executor, boost::asio::error::operation_aborted);
                    });
                }
            },
            token);
    }

    const std::shared_ptr<detail::WakeState>& state() const { return state_; }

private:
    std::shared_ptr<detail::WakeState> state_;
};

// The same signal for one waiting thread instead of a coroutine: channels that watch it
// ring it after every push and at their end; the thread checks them, then waits here.
class ThreadWake {
public:
    ThreadWake() : state_(std::make_shared<detail::WakeState>()) {}

    // Returns at once when rung since the last wait, else when rung next.
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->rung.wait(lock, [&] { return state_->pending; });
        state_->pending = false;
    }

    const std::shared_ptr<detail::WakeState>& state() const { return state_; }

private:
    std::shared_ptr<detail::WakeState> state_;
};

}  // namespace parlowind
