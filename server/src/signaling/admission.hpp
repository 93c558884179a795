#pragma once
// The checks of GET "/ws/{room_id}" that need no room: the query, the upgrade headers and
// the Origin. Pure functions over the request, so that each refusal can be tested alone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>

namespace parlowind::signaling {

struct WsQuery {
    std::optional<std::string> role;
    std::optional<std::string> token;
};

// Parses an application/x-www-form-urlencoded query ("+" is a space, %XX decoded, a key
// without "=" has the empty value, other keys ignored). A repeated "role" or "token" fails
// with the reader's error text, e.g. "duplicate field `role`".
struct QueryResult {
    std::optional<WsQuery> query;
    std::string error;
};
QueryResult parse_ws_query(std::string_view query);

// The query part of a request target (after the first "?"), or empty.
std::string_view target_query(std::string_view target);

struct Refusal {
    boost::beast::http::status status;
    std::string body;
};

// The WebSocket upgrade request checks, in order; none when the request is a valid upgrade.
std::optional<Refusal> check_upgrade_request(
    const boost::beast::http::request<boost::beast::http::string_body>& request);

// True when the Origin check lets the request through.
bool origin_allowed(const boost::beast::http::request<boost::beast::http::string_body>& request,
                    const std::vector<std::string>& allowed);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455: the Base64 of the SHA-1 of
// the key followed by the protocol's GUID), for a key of any length.
std::string websocket_accept(std::string_view key);

// Byte-for-byte comparison in constant time for equal lengths (host tokens).
bool same_secret(std::string_view a, std::string_view b);

}  // namespace parlowind::signaling
