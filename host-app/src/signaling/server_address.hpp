#pragma once
// The URLs the host derives from the signaling server address ("http://127.0.0.1:8095").

#include <optional>
#include <string>
#include <string_view>

namespace parlowind::signaling {

// The address without its trailing "/" characters (a run of several goes whole).
std::string_view trim_trailing_slashes(std::string_view address);

// POST target of the room creation.
std::string rooms_url(std::string_view server);

// The host's signaling WebSocket: "https://" becomes "wss://", "http://" "ws://", and an
// address without either gets "ws://" in front; then "/ws/{room}?role=host&token={token}".
std::string websocket_url(std::string_view server, std::string_view room_id, std::string_view host_token);

// A ws:// or wss:// URL taken apart for the connection.
struct WsTarget {
    bool tls = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // "80" / "443" when the URL gives none
    std::string target;  // path and query, at least "/"
    std::string host_header;
};

std::optional<WsTarget> parse_ws_url(std::string_view url);

}  // namespace parlowind::signaling
