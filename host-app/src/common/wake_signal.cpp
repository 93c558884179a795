#include "common/wake_signal.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace parlowind::detail {

namespace asio = boost::asio;

// The live signals of one runtime. Shared with every state, so a state that outlives the
// runtime's service can still take itself out.
struct WakeRegistry {
    std::mutex mutex;
    std::unordered_set<WakeState*> states;
    bool shut_down = false;
};

namespace {

// Lives in the runtime like Asio's own services: its shutdown runs when the runtime is
// destroyed, before the runtime's queue is torn down.
class WakeService : public asio::execution_context::service {
public:
    using key_type = WakeService;
    static inline asio::execution_context::id id;

    explicit WakeService(asio::execution_context& context)
        : asio::execution_context::service(context), registry_(std::make_shared<WakeRegistry>()) {}

    const std::shared_ptr<WakeRegistry>& registry() const { return registry_; }

private:
    void shutdown() override {
        std::vector<WakeState::Handler> parked;
        {
            std::lock_guard lock(registry_->mutex);
            registry_->shut_down = true;
            for (WakeState* state : registry_->states) {
                std::lock_guard state_lock(state->mutex);
                state->dead = true;
                if (state->handler) parked.push_back(std::move(*state->handler));
                state->handler.reset();
                state->executor = {};
            }
        }
        // Destroying a parked wait destroys the coroutine that waited, which may unregister
        // signals and close channels: no lock may be held here.
        parked.clear();
    }

    std::shared_ptr<WakeRegistry> registry_;
};

}  // namespace

void WakeState::ring() {
    std::lock_guard lock(mutex);
    if (dead) return;
    pending = true;
    if (!handler) {
        rung.notify_all();
        return;
    }
    pending = false;
    Handler h(std::move(*handler));
    handler.reset();
    auto ex = std::move(executor);
    executor = {};
    // Posted under the lock: the runtime's shutdown marks the state dead under the same
    // lock, so a post never reaches a runtime that has shut down.
    resume(std::move(h), ex, {});
}

void WakeState::resume(Handler handler, const asio::any_io_executor& executor, boost::system::error_code ec) {
    asio::post(executor, [h = std::move(handler), ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
    });
}

void register_wake_state(const std::shared_ptr<WakeState>& state, const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    auto registry = asio::use_service<WakeService>(context).registry();
    std::lock_guard lock(registry->mutex);
    state->registry = registry;
    if (registry->shut_down) {
        state->dead = true;
        return;
    }
    registry->states.insert(state.get());
}

void unregister_wake_state(WakeState& state) {
    if (!state.registry) return;
    std::lock_guard lock(state.registry->mutex);
    state.registry->states.erase(&state);
}

}  // namespace parlowind::detail

namespace parlowind {

WakeSignal::WakeSignal(const boost::asio::any_io_executor& executor) : state_(std::make_shared<detail::WakeState>()) {
    detail::register_wake_state(state_, executor);
}

WakeSignal::~WakeSignal() {
    detail::unregister_wake_state(*state_);
    // A wait still parked here belongs to a coroutine that is being destroyed: drop it
    // without resuming it.
    std::optional<detail::WakeState::Handler> parked;
    boost::asio::any_io_executor work;
    {
        std::lock_guard lock(state_->mutex);
        state_->dead = true;
        if (state_->handler) parked.emplace(std::move(*state_->handler));
        state_->handler.reset();
        work = std::move(state_->executor);
        state_->executor = {};
    }
}

}  // namespace parlowind
