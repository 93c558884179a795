// The end of one connection, driven step by step on one thread: whatever state the stream's
// operations are left in by the peer, the kill ends them all.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "signaling/connection.hpp"

using namespace parlowind::signaling;
using parlowind::rooms::OutMessage;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Runs the loop until `done` holds or the time is up.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(10ms);
    }
    return done();
}

}  // namespace

// The session queues its close and reads on; the read it starts next meets a frame that is no
// valid frame while the close has its close frame in flight. The read then waits to write its
// own close and the close waits to read: neither can go on. The kill must end both, so the
// session's read returns and its exit steps run.
TEST(ConnectionEnd, KillEndsAReadAndACloseThatWaitOnEachOther) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client_socket(io);
    client_socket.connect(acceptor.local_endpoint());
    tcp::socket server_socket = acceptor.accept();

    WsStream server_ws(GatherStream(beast::tcp_stream(std::move(server_socket))));
    auto conn = std::make_shared<Connection>(std::move(server_ws), io.get_executor(), std::size_t{1} << 20);
    beast::websocket::stream<beast::tcp_stream> client(std::move(client_socket));
    bool accepted = false, shaken = false;
    conn->ws().async_accept([&](beast::error_code ec) { accepted = !ec; });
    client.async_handshake("x", "/", [&](beast::error_code ec) { shaken = !ec; });
    ASSERT_TRUE(run_until(io, [&] { return accepted && shaken; }));
    conn->start();

    std::optional<std::string> first, second;
    bool read_started = false, second_returned = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            first = co_await conn->read_text();
            conn->handle().queue->push(OutMessage::make_close());
            // The writer takes the close and starts it: the stream is no longer open, and its
            // close frame is on its way.
            while (conn->ws().is_open()) co_await asio::post(io, asio::use_awaitable);
            read_started = true;
            second = co_await conn->read_text();
            second_returned = true;
        },
        asio::detached);
    // One write: a text, then bytes that are no valid frame (a reserved opcode, unmasked).
    const std::string text_frame("\x81\x81\x00\x00\x00\x00x", 7);
    const std::string invalid("\x44\x61\x47\x11\x7e\x33\x5a\x11\x39", 9);
    asio::write(client.next_layer().socket(), asio::buffer(text_frame + invalid));
    ASSERT_TRUE(run_until(io, [&] { return read_started; }));
    EXPECT_EQ(first, "x");
    // Give the two operations every chance to finish by themselves; they cannot.
    run_until(io, [&] { return second_returned; }, 300ms);

    conn->handle().kill->fire();
    EXPECT_TRUE(run_until(io, [&] { return second_returned; })) << "the read is still waiting after the kill";
    EXPECT_FALSE(second);
    conn->shutdown();
    io.restart();
    io.run_for(100ms);
}
