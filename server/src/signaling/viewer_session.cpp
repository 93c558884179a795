#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signaling/log.hpp"
#include "signaling/messages.hpp"
#include "signaling/relay.hpp"
#include "signaling/sessions.hpp"

namespace parlowind::signaling {

namespace asio = boost::asio;
using rooms::OutMessage;

namespace {

enum class Phase { LoggingIn, Admitted, Closing };

struct ViewerState {
    Phase phase = Phase::LoggingIn;
};

asio::awaitable<void> login_deadline(std::shared_ptr<Connection> conn, std::shared_ptr<ViewerState> state,
                                     std::shared_ptr<asio::steady_timer> timer) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state->phase != Phase::LoggingIn) co_return;
    state->phase = Phase::Closing;
    // What was still queued is not written: the timeout answer and the close go first.
    conn->handle().queue->clear();
    send_json(conn->handle(), msg_auth_error("timeout", kTimeoutMessage));
    finish_with_close(*conn);
}

enum class LoginStep { Continue, Admitted, Refused };

// One text of the login: ignored, answered, or handed to the room's admission. Kept out of the
// coroutine, so that nothing of it lives across a suspension.
LoginStep login_step(const std::string& text, Room& room, const ClientHandle& self) {
    TextInfo info = inspect_text(text);
    if (!info.is_json) return LoginStep::Continue;
    if (info.type != "viewer_join") {
        send_json(self, msg_login_expected());
        return LoginStep::Continue;
    }
    const JoinOutcome outcome = admit_viewer(room, info.pin, self);
    if (outcome == JoinOutcome::Joined) return LoginStep::Admitted;
    if (outcome == JoinOutcome::Refused) return LoginStep::Refused;
    return LoginStep::Continue;
}

}  // namespace

asio::awaitable<void> viewer_session(std::shared_ptr<Connection> conn, SessionContext ctx,
                                     std::chrono::milliseconds login_timeout) {
    const ClientHandle self = conn->handle();
    auto state = std::make_shared<ViewerState>();
    // One deadline from the start of the session; a retried login does not renew it.
    auto timer = std::make_shared<asio::steady_timer>(conn->executor(), login_timeout);
    conn->start();
    asio::co_spawn(conn->executor(), login_deadline(conn, state, timer), asio::detached);

    // The exit steps run however the session ends, an exception included.
    ScopeExit on_exit([&] {
        if (state->phase == Phase::Admitted) {
            release_viewer(*ctx.room, self);
            signaling_log()->info("viewer left room={}", ctx.room_id);
        }
        timer->cancel();
        conn->shutdown();
    });

    for (;;) {
        std::optional<std::string> text = co_await conn->read_text();
        if (!text) break;
        if (state->phase == Phase::Admitted) {
            handle_viewer_message(*ctx.room, self, std::make_shared<const std::string>(std::move(*text)));
            continue;
        }
        if (state->phase != Phase::LoggingIn) continue;
        const LoginStep step = login_step(*text, *ctx.room, self);
        if (step == LoginStep::Admitted) {
            state->phase = Phase::Admitted;
            timer->cancel();
            signaling_log()->info("viewer joined room={}", ctx.room_id);
        } else if (step == LoginStep::Refused) {
            state->phase = Phase::Closing;
            timer->cancel();
            finish_with_close(*conn);
            // Nothing more is read: the close reads the viewer's answer by itself, so no read
            // is left waiting on the close (and the close on it), whatever the viewer sends.
            co_await conn->close_finished();
            break;
        }
    }
}

}  // namespace parlowind::signaling
