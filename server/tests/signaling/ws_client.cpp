/*
 * Drives Beast's asynchronous operations as blocking calls: a method starts one, its handler sets
 * a local `done` flag, and `run_until` runs the context on the calling thread until that flag or a
 * deadline. `create_room` goes through `http_exchange` to get the id and token that `host_target`
 * and `viewer_target` turn into a path for `WsClient`. The client tracks its life in `connected_`,
 * set once the handshake succeeds, and `ended_`, after which `recv` and `try_send` do no more I/O.
 */
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlowind::signaling::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Runs the context until `done` or the deadline; false on timeout.
bool run_until(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout) {
    // A context that ran out of work stays stopped, and later run calls would return at once
    // without this.
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    return done;
}

// The port has to fit 16 bits, since the cast would wrap 65537 to 1.
tcp::endpoint loopback(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

}  // namespace

HttpResponse http_exchange(int port, HttpRequest request) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.socket().connect(loopback(port), ec);
    if (ec) return HttpResponse{};
    // HTTP/1.1 needs a Host field, but one the test set itself is kept.
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, "127.0.0.1");
    // Derives Content-Length from the body, so the body must be final by here.
    request.prepare_payload();
    // Covers the write and the read together. It is shorter than the 15 s given to `run_until`, so
    // a stalled server normally ends the exchange through a handler with an error.
    stream.expires_after(10s);
    bool done = false;
    HttpResponse response;
    beast::flat_buffer buffer;
    http::async_write(stream, request, [&](beast::error_code wec, std::size_t) {
        if (wec) {
            done = true;
            return;
        }
        // A HEAD answer has a Content-Length but no body.
        auto parser = std::make_shared<http::response_parser<http::string_body>>();
        parser->skip(request.method() == http::verb::head);
        // The write handler returns while this read is still pending, so the captured copy of the
        // shared pointer keeps the parser alive.
        http::async_read(stream, buffer, *parser, [&, parser](beast::error_code rec, std::size_t) {
            if (!rec) response = parser->release();
            done = true;
        });
    });
    run_until(io, done, 15s);
    return response;
}

// A PIN of "1234" sends {"pin":"1234"}, and no PIN sends {}. A failed expectation does not stop
// the function, so the caller can get a room with empty fields.
CreatedRoom create_room(int port, std::optional<std::string> pin) {
    HttpRequest req{http::verb::post, "/api/rooms", 11};
    req.set(http::field::content_type, "application/json");
    req.body() = pin ? nlohmann::json{{"pin", *pin}}.dump() : "{}";
    HttpResponse res = http_exchange(port, req);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    CreatedRoom room;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which fails
    // `is_object`.
    auto j = nlohmann::json::parse(res.body(), nullptr, false);
    if (j.is_object()) {
        room.room_id = j.value("room_id", "");
        room.host_token = j.value("host_token", "");
    }
    EXPECT_EQ(room.room_id.size(), 22u);
    return room;
}

std::string host_target(const CreatedRoom& room) {
    return "/ws/" + room.room_id + "?role=host&token=" + room.host_token;
}

std::string viewer_target(const CreatedRoom& room) { return "/ws/" + room.room_id + "?role=viewer"; }

// A failed connect or a handshake timeout fails the test. A handshake error only leaves the client
// unconnected with the answer in `refusal_`, so a test can check for a refusal.
WsClient::WsClient(int port, const std::string& target, std::map<std::string, std::string> headers) {
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().connect(loopback(port), ec);
    if (ec) {
        ADD_FAILURE() << "connect: " << ec.message();
        return;
    }
    // Must be set before the handshake, whose request it edits. The headers are captured by copy
    // because the stream stores the decorator.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (auto& [k, v] : headers) req.set(k, v);
    }));
    // The limit is 67,108,864 bytes; a longer message makes the read fail.
    ws_->read_message_max(64 << 20);
    bool done = false;
    websocket::response_type res;
    ws_->async_handshake(res, "127.0.0.1", target, [&](beast::error_code hec) {
        ec = hec;
        done = true;
    });
    if (!run_until(io_, done, 10s)) {
        ADD_FAILURE() << "handshake timed out";
        return;
    }
    if (ec) {
        refusal_ = res;
        return;
    }
    connected_ = true;
}

WsClient::~WsClient() { drop(); }

// A fatal assertion leaves only this function, so the calling test body goes on after a failed
// send.
void WsClient::send(const std::string& text) { ASSERT_TRUE(try_send(text)); }

bool WsClient::try_send(const std::string& text) {
    if (!connected_ || ended_) return false;
    // The text or binary choice stays on the stream and `send_binary` changes it, so it is set
    // again here.
    ws_->text(true);
    bool done = false;
    beast::error_code ec;
    ws_->async_write(asio::buffer(text), [&](beast::error_code wec, std::size_t) {
        ec = wec;
        done = true;
    });
    if (!run_until(io_, done, 30s)) return false;
    return !ec;
}

void WsClient::send_binary(const std::string& bytes) {
    ws_->binary(true);
    bool done = false;
    ws_->async_write(asio::buffer(bytes), [&](beast::error_code, std::size_t) { done = true; });
    run_until(io_, done, 10s);
}

Received WsClient::recv(std::chrono::milliseconds timeout) {
    Received out;
    // A client that ended or never connected answers Closed at once without reading, so the kind
    // tells how the connection ended only on the call that first sees the end.
    if (!connected_ || ended_) {
        out.kind = Received::Kind::Closed;
        return out;
    }
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code ec;
    ws_->async_read(buffer, [&](beast::error_code rec, std::size_t) {
        ec = rec;
        done = true;
    });
    if (!run_until(io_, done, timeout)) {
        // Closing the socket makes the pending read complete with an error. The second run lets
        // its handler finish while `buffer`, `ec` and `done` still exist.
        beast::get_lowest_layer(*ws_).socket().close();
        run_until(io_, done, 5s);
        ended_ = true;
        out.kind = Received::Kind::Timeout;
        return out;
    }
    if (ec) {
        ended_ = true;
        // Beast reports `closed` after the peer's close frame; an end of file or a reset arrives
        // as another error and counts as Dropped.
        got_close_ = ec == websocket::error::closed;
        out.kind = got_close_ ? Received::Kind::Closed : Received::Kind::Dropped;
        return out;
    }
    out.kind = ws_->got_text() ? Received::Kind::Text : Received::Kind::Binary;
    out.text = beast::buffers_to_string(buffer.data());
    return out;
}

std::string WsClient::recv_text(std::chrono::milliseconds timeout) {
    Received r = recv(timeout);
    EXPECT_EQ(r.kind, Received::Kind::Text) << "kind " << static_cast<int>(r.kind);
    return r.text;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The timeout covers the whole wait: if a message arrives after 4 s of 10 s, the next read
        // gets at most 6 s. Less than 1 ms left rounds down to 0 and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        Received r = recv(left);
        if (r.kind == Received::Kind::Closed) return true;
        if (r.kind == Received::Kind::Dropped || r.kind == Received::Kind::Timeout) return false;
    }
}

// Works like `wait_closed`, but a dropped connection also counts as success.
bool WsClient::wait_ended(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        Received r = recv(left);
        if (r.kind == Received::Kind::Closed || r.kind == Received::Kind::Dropped) return true;
        if (r.kind == Received::Kind::Timeout) return false;
    }
}

// Leaves `got_close_` alone, so `close_code` reports only a close frame met by `recv`.
void WsClient::close() {
    if (!connected_ || ended_) return;
    bool done = false;
    ws_->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run_until(io_, done, 5s);
    ended_ = true;
}

std::optional<unsigned> WsClient::close_code() const {
    if (!ws_ || !got_close_) return std::nullopt;
    return static_cast<unsigned>(ws_->reason().code);
}

void WsClient::send_raw(const std::string& bytes) {
    ASSERT_TRUE(connected_ && !ended_);
    beast::error_code ec;
    asio::write(beast::get_lowest_layer(*ws_).socket(), asio::buffer(bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
}

std::optional<std::string> WsClient::read_raw_until_eof(std::chrono::milliseconds timeout) {
    if (!connected_ || ended_) return std::nullopt;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    std::string got;
    char chunk[4096];
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        bool done = false;
        // Bytes are kept before the error is looked at, and any error, a reset included, ends the
        // loop like an end of file.
        socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            got.append(chunk, n);
            if (ec) eof = true;
            done = true;
        });
        if (!run_until(io_, done, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
            socket.cancel();
            run_until(io_, done, 5s);
            break;
        }
    }
    // These bytes went past the WebSocket layer, so its framing can no longer be relied on for
    // `recv`.
    ended_ = true;
    if (!eof) return std::nullopt;
    return got;
}

void WsClient::drop() {
    if (!ws_) return;
    beast::error_code ec;
    // The overload with an error code does not throw, which matters because the destructor comes
    // through here.
    beast::get_lowest_layer(*ws_).socket().close(ec);
    ended_ = true;
}

}  // namespace parlowind::signaling::test
