#pragma once
// The host's signaling WebSocket: connected once per room (and again after a loss), read
// and written by the session task alone. ws:// or wss:// (certificate and host name
// verified against the system's CA bundle); always a direct connection, never a proxy.
//
// The socket runs on the executor of the coroutine that connects it: connect from the
// session's strand, and read, write and close on that strand only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/channel.hpp"
#include "common/result.hpp"

namespace parlowind::signaling {

// One item read from the socket.
struct SignalRead {
    enum class Kind {
        Text,    // a text message, in `data`
        Binary,  // a binary message, in `data` (not part of the protocol; the loop ignores it)
        End,     // the server closed the connection or the stream ended
        Error,   // a transport error, its text in `data`
    };
    Kind kind = Kind::End;
    std::string data;
    uint64_t generation = 0;  // the socket's, when read by its reader task
};

class SignalingSocket {
public:
    SignalingSocket(SignalingSocket&&) noexcept;
    SignalingSocket& operator=(SignalingSocket&&) noexcept;
    ~SignalingSocket();

    // Every connection gets a new number, so what an old socket's reader says can be told
    // from what the current one says.
    uint64_t generation() const;

    // The next message; pings and pongs are answered and skipped by the library. Cancelling a
    // read fails the connection (the library gives up the stream), so a loop that waits on
    // several things at once keeps one read running across its waits: start_reader.
    // One read and one write may be in flight together.
    boost::asio::awaitable<SignalRead> read();

    // Starts the socket's one reader task: it reads until the end of the stream or an error,
    // sending each item, tagged with the generation, to `out`. The task shares the
    // connection, so it may outlive this handle; a failed send to `out` ends it too.
    void start_reader(Sender<SignalRead> out);

    // One text frame, written whole (never split into fragments).
    boost::asio::awaitable<Result<void>> write_text(std::string text);
    // A close frame without a code; waits at most kCloseTimeout for the server's answer,
    // so a dead link cannot hold the caller.
    boost::asio::awaitable<Result<void>> close();
    // Drops the connection at once, without a close frame; a read in flight ends.
    void abort();

    struct Impl;

private:
    friend boost::asio::awaitable<Result<SignalingSocket>> connect_url(std::string url,
                                                                     std::chrono::milliseconds silence);
    explicit SignalingSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// How long close() waits for the close handshake.
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);

// A socket on which nothing has arrived for this long gets a ping; when nothing at all (the
// pong included) arrives within as long again, its read fails and the socket counts as lost.
// The server sends nothing of its own on a quiet room, so without this a path that died
// silently would never be noticed.
inline constexpr std::chrono::milliseconds kSilenceBeforePing = std::chrono::seconds(15);

// Opens the host's WebSocket for the room. Any failure: "WebSocket не подключился: {cause}".
boost::asio::awaitable<Result<SignalingSocket>> connect_signaling(
    std::string server, std::string room_id, std::string host_token,
    std::chrono::milliseconds silence = kSilenceBeforePing);

// The same for a ready ws:// or wss:// URL.
boost::asio::awaitable<Result<SignalingSocket>> connect_url(std::string url,
                                                            std::chrono::milliseconds silence = kSilenceBeforePing);

// Compact JSON, object keys in ascending byte order.
std::string signal_text(const nlohmann::json& message);

// Sends the message as one text frame; a failure carries the library's text.
boost::asio::awaitable<Result<void>> send_signal(SignalingSocket& socket, nlohmann::json message);

}  // namespace parlowind::signaling
