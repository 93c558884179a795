#pragma once
// GET "/ws/{room_id}": the admission checks before the upgrade, then the host or viewer
// session on the upgraded connection.
//
// Contract with the HTTP layer (server/src/main):
//   The router hands over every GET and HEAD request whose path is "/ws/{room_id}", with the
//   room id already percent-decoded (other methods get the router's own 405). ws_handler either returns a refusal response, which the
//   HTTP layer writes like any other response, or takes the stream (moves it out), runs the
//   session to its end and returns none; the HTTP layer then drops the connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "rooms/rooms.hpp"

namespace parlowind::signaling {

// What the endpoint needs of the server's shared state.
struct WsContext {
    std::shared_ptr<rooms::Rooms> rooms;
    // Allowed Origin values; empty means no Origin check.
    std::shared_ptr<const std::vector<std::string>> allowed_origins;
    // Time a viewer has to log in. PARLOWIND_LOGIN_TIMEOUT_MS, when set to a positive number of
    // milliseconds, replaces it: tests use it to reach the deadline quickly.
    std::chrono::milliseconds login_timeout{std::chrono::seconds{120}};
    // Event loops the sessions run on, chosen by room so that a room's host and viewer share
    // one loop and relay to each other without waking another thread. None: the session
    // stays on the loop that accepted its connection.
    std::shared_ptr<const std::vector<boost::asio::any_io_executor>> session_loops;
    // Most bytes waiting in one client's outgoing queue before that client is closed.
    std::size_t queue_cap_bytes = std::size_t{4} << 20;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// `buffer` holds whatever the HTTP layer read past the request; it goes with the stream.
boost::asio::awaitable<std::optional<Response>> ws_handler(WsContext ctx, std::string room_id,
                                                          boost::beast::tcp_stream& stream,
                                                          boost::beast::flat_buffer& buffer, Request request);

}  // namespace parlowind::signaling
