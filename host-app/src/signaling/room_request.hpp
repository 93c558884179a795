#pragma once
// Creating a room on the signaling server over its HTTP API (POST /api/rooms).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace parlowind::signaling {

struct RoomCredentials {
    std::string room_id;
    std::string host_token;
};

// Per-request time-out of the room creation.
inline constexpr long kRoomRequestTimeoutMs = 8000;

// Asks the server for a new room (with the PIN, or without one). Errors carry the user's text
// with its cause. Runs the HTTP exchange on the blocking pool; resumes on the caller's executor.
boost::asio::awaitable<Result<RoomCredentials>> request_room(std::string server, std::optional<std::string> pin);

// The same exchange, on the calling thread.
Result<RoomCredentials> request_room_blocking(std::string_view server, const std::optional<std::string>& pin);

// "409 Conflict", "429 Too Many Requests", "599 <unknown status code>".
std::string status_text(long code);

}  // namespace parlowind::signaling
