#pragma once
// HTTP/2 over plain TCP with prior knowledge: a connection that opens with the HTTP/2
// preface is served by this session instead of the HTTP/1.1 loop, with the same router.
// Every request is read whole, handed to the router like an HTTP/1.1 one (its version set
// to 20) and answered on its stream; streams run side by side on the connection's strand.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "main/router.hpp"

namespace parlowind::main {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until the peer leaves, sends GOAWAY, stays idle (no open stream)
// for the request read time-out, or its open streams make no progress for the stall time-out. `buffer` holds what was read so far, the preface included.
boost::asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const Router> router, boost::asio::ip::tcp::endpoint peer);

}  // namespace parlowind::main
