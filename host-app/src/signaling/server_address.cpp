/*
 * Turns one server address into the URLs built on it, and takes a WebSocket URL apart into what a
 * connection needs. Both builders strip trailing slashes before adding their path, so the join
 * gives no double slash. The parser narrows string views over its input, copies the parts out at
 * the end, and returns nullopt at the first malformed one.
 */
#include "signaling/server_address.hpp"

namespace parlowind::signaling {

// The result is a view into the caller's characters and must not outlive them.
std::string_view trim_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return address;
}

std::string rooms_url(std::string_view server) { return std::string(trim_trailing_slashes(server)) + "/api/rooms"; }

std::string websocket_url(std::string_view server, std::string_view room_id, std::string_view host_token) {
    std::string base;
    if (server.starts_with("https://")) {
        base = "wss://" + std::string(server.substr(8));
    } else if (server.starts_with("http://")) {
        base = "ws://" + std::string(server.substr(7));
    } else {
        base = "ws://" + std::string(server);
    }
    base = std::string(trim_trailing_slashes(base));
    // Room ids and tokens are ASCII letters and digits: joined as they are.
    return base + "/ws/" + std::string(room_id) + "?role=host&token=" + std::string(host_token);
}

std::optional<WsTarget> parse_ws_url(std::string_view url) {
    WsTarget t;
    if (url.starts_with("wss://")) {
        t.tls = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first, because the colons inside an IPv6 literal do not start a port:
    // "[::1]:8095" gives host "::1" and port "8095".
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    t.host = std::string(host);
    t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    t.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    std::string bracketed = authority.front() == '[' ? "[" + t.host + "]" : t.host;
    // The header names a port only when the URL did; a filled-in default stays out.
    t.host_header = port.empty() ? bracketed : bracketed + ":" + t.port;
    return t;
}

}  // namespace parlowind::signaling
