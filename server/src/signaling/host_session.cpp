#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "signaling/log.hpp"
#include "signaling/messages.hpp"
#include "signaling/relay.hpp"
#include "signaling/sessions.hpp"

namespace parlowind::signaling {

namespace asio = boost::asio;

asio::awaitable<void> host_session(std::shared_ptr<Connection> conn, SessionContext ctx) {
    const ClientHandle self = conn->handle();
    const std::optional<bool> viewer_present = register_host(*ctx.room, self);
    if (!viewer_present) {
        // The room ended between admission and now: no "joined", only a close frame, so
        // the host's next attempt learns "room_not_found".
        conn->start();
        finish_with_close(*conn);
        // The close reads the host's answer by itself; no read waits beside it.
        co_await conn->close_finished();
        conn->shutdown();
        co_return;
    }

    // The exit steps run however the session ends, an exception included.
    ScopeExit on_exit([&] {
        // Read at each disconnect, so the setting can change while the server runs.
        auto grace = release_host(*ctx.room, self, parse_grace_secs(std::getenv("PARLOWIND_HOST_GRACE_SECS")));
        if (grace) {
            asio::co_spawn(conn->executor(),
                           host_grace_task(ctx.rooms, ctx.room_id, ctx.room, grace->epoch, grace->deadline),
                           asio::detached);
            signaling_log()->info("host disconnected, waiting for reconnect room={}", ctx.room_id);
        }
        conn->shutdown();
    });

    // (co_await is kept out of conditions: g++ 12 mishandles it there.)
    const bool joined = co_await conn->write_direct(msg_joined_host(ctx.room_id));
    if (!joined) co_return;
    if (*viewer_present) send_json(self, msg_type_only("viewer_ready"));
    conn->start();
    HostContext host{ctx.rooms, ctx.room_id, ctx.room, conn->executor()};
    for (;;) {
        std::optional<std::string> text = co_await conn->read_text();
        if (!text) break;
        handle_host_message(host, std::make_shared<const std::string>(std::move(*text)));
    }
}

}  // namespace parlowind::signaling
