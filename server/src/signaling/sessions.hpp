#pragma once
// The two session tasks that serve an accepted WebSocket until it ends.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rooms/room.hpp"
#include "rooms/rooms.hpp"
#include "signaling/connection.hpp"

namespace parlowind::signaling {

struct SessionContext {
    std::shared_ptr<rooms::Rooms> rooms;
    std::string room_id;
    std::shared_ptr<rooms::Room> room;
};

// Sends the queued answers, then a close frame; a peer that does not answer the close is
// cut off after the kill delay.
void finish_with_close(Connection& conn);

boost::asio::awaitable<void> host_session(std::shared_ptr<Connection> conn, SessionContext ctx);
boost::asio::awaitable<void> viewer_session(std::shared_ptr<Connection> conn, SessionContext ctx,
                                            std::chrono::milliseconds login_timeout);

}  // namespace parlowind::signaling
