#include "signaling/ws_handler.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "rooms/room.hpp"
#include "signaling/admission.hpp"
#include "signaling/connection.hpp"
#include "signaling/http_reply.hpp"
#include "signaling/log.hpp"
#include "signaling/sessions.hpp"

namespace parlowind::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

std::chrono::milliseconds login_timeout(const WsContext& ctx) {
    const char* env = std::getenv("PARLOWIND_LOGIN_TIMEOUT_MS");
    if (!env || !*env) return ctx.login_timeout;
    std::uint32_t ms = 0;
    const char* end = env + std::strlen(env);
    auto [p, ec] = std::from_chars(env, end, ms);
    if (ec != std::errc{} || p != end || ms == 0) return ctx.login_timeout;
    return std::chrono::milliseconds{ms};
}

enum class Role { Host, Viewer };

// A key as RFC 6455 makes it: 16 random bytes in Base64.
constexpr std::size_t kStandardKeyLength = 24;

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, Request request, Role role,
                                     SessionContext session, std::chrono::milliseconds timeout) {
    try {
        // The stream's own handshake check is stricter than this endpoint's: it wants
        // HTTP/1.1, a Host header and a key of at most 24 characters. None of these refuses a
        // request here, so the request it checks is adjusted, and the answer then carries the
        // accept value of the client's own key.
        if (request.version() != 11) request.version(11);
        if (request.find(http::field::host) == request.end()) request.set(http::field::host, "");
        const std::string key(request[http::field::sec_websocket_key]);
        if (key.size() > kStandardKeyLength) {
            request.set(http::field::sec_websocket_key, std::string(kStandardKeyLength, 'A'));
            conn->ws().set_option(websocket::stream_base::decorator(
                [accept = websocket_accept(key)](websocket::response_type& res) {
                    res.set(http::field::sec_websocket_accept, accept);
                }));
        }
        auto [ec] = co_await conn->ws().async_accept(request, asio::as_tuple(asio::use_awaitable));
        // A handshake that failed was answered by the stream itself; a client that went away
        // leaves the room untouched.
        if (!ec) {
            if (role == Role::Host) {
                co_await host_session(conn, std::move(session));
            } else {
                co_await viewer_session(conn, std::move(session), timeout);
            }
        }
    } catch (const std::exception& e) {
        signaling_log()->warn("websocket session failed: {}", e.what());
    }
    conn->shutdown();
}

}  // namespace

asio::awaitable<std::optional<Response>> ws_handler(WsContext ctx, std::string room_id, beast::tcp_stream& stream,
                                                   beast::flat_buffer& buffer, Request request) {
    auto refuse = [&](http::status status, std::string body) {
        return plain_text_response(status, std::move(body), request.version(), request.keep_alive());
    };

    QueryResult query = parse_ws_query(target_query(request.target()));
    if (!query.query) co_return refuse(http::status::bad_request, "Failed to deserialize query string: " + query.error);
    if (auto refusal = check_upgrade_request(request)) co_return refuse(refusal->status, std::move(refusal->body));
    if (ctx.allowed_origins && !origin_allowed(request, *ctx.allowed_origins))
        co_return refuse(http::status::forbidden, "origin_not_allowed");

    std::shared_ptr<rooms::Room> room = ctx.rooms ? ctx.rooms->find(room_id) : nullptr;
    if (!room) co_return refuse(http::status::not_found, "room_not_found");

    const std::optional<std::string>& role_text = query.query->role;
    Role role;
    if (role_text == "host") {
        std::lock_guard lock(room->mutex);
        if (!same_secret(query.query->token.value_or(""), room->host_token))
            co_return refuse(http::status::forbidden, "bad_token");
        if (room->host) co_return refuse(http::status::conflict, "host_already_connected");
        role = Role::Host;
    } else if (role_text == "viewer") {
        std::lock_guard lock(room->mutex);
        if (room->viewer) co_return refuse(http::status::conflict, "room_busy");
        role = Role::Viewer;
    } else {
        co_return refuse(http::status::bad_request, "bad_role");
    }

    // The stream moves into the WebSocket; everything of this connection runs on one strand,
    // on the room's own loop when there are several.
    stream.expires_never();
    asio::any_io_executor strand = co_await asio::this_coro::executor;
    if (ctx.session_loops && !ctx.session_loops->empty()) {
        // Each of these loops is run by one thread: it serialises the connection by itself.
        const auto& loops = *ctx.session_loops;
        strand = loops[std::hash<std::string>{}(room_id) % loops.size()];
    } else {
        strand = asio::make_strand(strand);
    }
    boost::system::error_code moved;
    auto protocol = stream.socket().local_endpoint(moved).protocol();
    asio::ip::tcp::socket socket(strand);
    if (!moved) {
        auto fd = stream.socket().release(moved);
        if (!moved) socket.assign(protocol, fd, moved);
        if (moved) co_return std::nullopt;  // the descriptor could not move: the connection ends
    } else {
        co_return std::nullopt;  // the peer is already gone
    }
    WsStream ws(beast::tcp_stream(std::move(socket)));
    // No pings and no idle timeout of our own: the peers' own traffic and TCP keep-alive decide.
    // A closing handshake, ours or the one after a protocol error, gets a short time-out: a
    // peer that never answers must not keep the session, and its slot, for ever.
    ws.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
    ws.read_message_max(kMaxMessageBytes);
    ws.auto_fragment(false);
    // A client may send its first frames right behind the request, without waiting for the
    // answer: they were read with the request and go first to the WebSocket.
    ws.next_layer().preload(buffer.cdata());
    buffer.consume(buffer.size());

    auto conn = std::make_shared<Connection>(std::move(ws), strand, ctx.queue_cap_bytes);
    SessionContext session{ctx.rooms, std::move(room_id), std::move(room)};
    co_await asio::co_spawn(strand, run_connection(conn, std::move(request), role, std::move(session), login_timeout(ctx)),
                            asio::use_awaitable);
    co_return std::nullopt;
}

}  // namespace parlowind::signaling
