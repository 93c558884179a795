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
    bool viewer_present = false;
    {
        std::lock_guard lock(ctx.room->mutex);
        ctx.room->host = self;  // a handle already there is dropped
        viewer_present = ctx.room->viewer.has_value();
    }

    // (co_await is kept out of conditions: g++ 12 mishandles it there.)
    const bool joined = co_await conn->write_direct(msg_joined_host(ctx.room_id));
    if (joined) {
        if (viewer_present) send_json(self, msg_type_only("viewer_ready"));
        conn->start();
        HostContext host{ctx.rooms, ctx.room_id, ctx.room, conn->executor()};
        for (;;) {
            std::optional<std::string> text = co_await conn->read_text();
            if (!text) break;
            handle_host_message(host, std::make_shared<const std::string>(std::move(*text)));
        }
    }

    // Only the session whose handle still holds the slot changes the room.
    std::optional<std::uint64_t> grace_epoch;
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard lock(ctx.room->mutex);
        if (ctx.room->host && ctx.room->host->same_as(self)) {
            ctx.room->host.reset();
            ctx.room->host_epoch += 1;
            if (ctx.room->viewer) send_json(*ctx.room->viewer, msg_type_only("host_offline"));
            if (!ctx.room->closed) {
                // Read at each disconnect, so the setting can change while the server runs.
                std::uint64_t secs = parse_grace_secs(std::getenv("PARLOWIND_HOST_GRACE_SECS"));
                deadline = grace_deadline(std::chrono::steady_clock::now(), secs);
                grace_epoch = ctx.room->host_epoch;
            }
        }
    }
    if (grace_epoch) {
        asio::co_spawn(conn->executor(), host_grace_task(ctx.rooms, ctx.room_id, ctx.room, *grace_epoch, deadline),
                       asio::detached);
        signaling_log()->info("host disconnected, waiting for reconnect room={}", ctx.room_id);
    }
    conn->shutdown();
}

}  // namespace parlowind::signaling
