#pragma once
// A small blocking WebSocket and HTTP client for the tests, on Beast, with a deadline on
// every wait so that a broken server fails a test instead of hanging it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace parlowind::signaling::test {

using namespace std::chrono_literals;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One request on a fresh connection; the answer, or a response with status 0 on failure.
HttpResponse http_exchange(int port, HttpRequest request);

struct CreatedRoom {
    std::string room_id;
    std::string host_token;
};
// POST /api/rooms with an optional PIN.
CreatedRoom create_room(int port, std::optional<std::string> pin = std::nullopt);

struct Received {
    // Closed: the peer's close frame came. Dropped: the connection ended without one.
    enum class Kind { Text, Binary, Closed, Dropped, Timeout } kind = Kind::Timeout;
    std::string text;
    bool is_text() const { return kind == Kind::Text; }
};

class WsClient {
public:
    // Opens "/ws/..." (target includes the query). On refusal, `refused()` holds the answer.
    WsClient(int port, const std::string& target, std::map<std::string, std::string> headers = {});
    ~WsClient();

    bool connected() const { return connected_; }
    const HttpResponse& refusal() const { return refusal_; }

    void send(const std::string& text);
    void send_binary(const std::string& bytes);
    // Best effort: false when the server is gone.
    bool try_send(const std::string& text);
    // The next message, or Closed (close frame), Dropped (ended without one) or Timeout (the
    // client is then unusable).
    Received recv(std::chrono::milliseconds timeout = 10s);
    // The next text; fails the test on anything else.
    std::string recv_text(std::chrono::milliseconds timeout = 10s);
    // Reads (and discards) until the connection ends; true only when it ended in time with
    // the peer's close frame, false on a dropped connection or a timeout.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    // Reads (and discards) until the connection ends in any way; true when it ended in time.
    bool wait_ended(std::chrono::milliseconds timeout = 10s);
    // Sends a close frame and waits for the end.
    void close();
    // The close code of the server's close frame (0 = a frame without code); none when no
    // close frame came.
    std::optional<unsigned> close_code() const;
    // Bytes written straight to the TCP socket, past the WebSocket framing (protocol faults).
    void send_raw(const std::string& bytes);
    // Everything the server sends from now on, read straight from the TCP socket without
    // answering anything, until it closes the connection. None when it is still open after
    // `timeout`.
    std::optional<std::string> read_raw_until_eof(std::chrono::milliseconds timeout = 10s);
    // Drops the connection without a close frame.
    void drop();

private:
    boost::asio::io_context io_;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
    bool connected_ = false;
    bool ended_ = false;
    bool got_close_ = false;
    HttpResponse refusal_;
};

std::string host_target(const CreatedRoom& room);
std::string viewer_target(const CreatedRoom& room);

}  // namespace parlowind::signaling::test
