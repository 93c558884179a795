#pragma once
// The listener and the per-connection HTTP/1.1 loop around the router.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "main/router.hpp"

namespace parlowind::main {

// Time a client has to send a request's header (counted from the moment the connection
// waits for it, so it also ends idle keep-alive connections) and, separately, its body.
inline constexpr std::chrono::seconds kRequestReadTimeout{30};
// A response that makes no progress (the client takes none of it) for this long ends, with
// its connection: a client that stops reading must not hold descriptors and memory for ever.
inline constexpr std::chrono::seconds kResponseStallTimeout{30};

// Short keep-alive timers so a peer whose network died is noticed within a minute (the
// server sends no WebSocket pings of its own): probes after 20 s of silence, 5 s apart, 4 of them.
inline constexpr int kKeepAliveIdleSecs = 20;
inline constexpr int kKeepAliveIntervalSecs = 5;
inline constexpr int kKeepAliveProbes = 4;
void enable_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

// Routes one request to its handler, route or static folder (any HTTP version).
boost::asio::awaitable<Reply> dispatch_request(const Router& router, Exchange& ex);

// Serves one connection until it closes or a handler takes it over. A connection that opens
// with the HTTP/2 preface is served as HTTP/2.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

// Accepts for ever. Running out of descriptors or aborted connections only pause it;
// any other accept error is thrown. Connections are spread over `workers` in turn (each
// usually an event loop of one thread of its own); none given: the acceptor's executor.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                         std::vector<boost::asio::any_io_executor> workers = {});

}  // namespace parlowind::main
