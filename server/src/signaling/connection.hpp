#pragma once
// One accepted WebSocket, driven from one strand: the session's own loop reads; a writer
// drains the client's queue, gathering what is queued into one write (one write in flight,
// frames never interleave); a watcher ends the connection when the kill switch fires (a kick
// that the peer did not answer, or a queue that overflowed). The end of the connection also
// ends the stream's pending operations: a read and a close that wait on each other (the
// stream's read, answering a bad frame, waits to write while the close waits to read) are
// resumed, so the session's exit steps always run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rooms/room.hpp"
#include "signaling/gather_stream.hpp"

namespace parlowind::signaling {

using WsStream = boost::beast::websocket::stream<GatherStream>;

inline constexpr std::size_t kMaxMessageBytes = 262144;
// Most text bytes the writer takes from the queue for one write.
inline constexpr std::size_t kWriteBatchBytes = 512 * 1024;
// Most passes through the loop the writer lets a still-producing peer have before it writes.
inline constexpr int kGatherTurns = 64;

// Moves queued messages to `batch` (about kWriteBatchBytes at most), oldest first; while the
// queue keeps growing, yields to the loop and takes what was added, so that one write carries
// a burst. Takes nothing only when nothing is queued.
boost::asio::awaitable<void> gather_batch(rooms::Outbox& queue, std::vector<rooms::OutMessage>& batch);


class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `ex` is the strand every operation of this connection runs on.
    Connection(WsStream ws, boost::asio::any_io_executor ex, std::size_t queue_cap_bytes);

    const rooms::ClientHandle& handle() const { return handle_; }
    boost::asio::any_io_executor executor() const { return ex_; }
    WsStream& ws() { return ws_; }

    // Writes one text at once, before the writer runs (the host's "joined").
    boost::asio::awaitable<bool> write_direct(const std::string& text);
    // Starts the writer and the watcher.
    void start();
    // The next text message; none once the connection has ended (close, end of stream,
    // receive error, kill). Binary frames are skipped; pings are answered by the stream.
    boost::asio::awaitable<std::optional<std::string>> read_text();
    // Returns once the writer has finished the closing handshake (a close frame taken from the
    // queue), or the connection has ended. For a session that stops reading once it has
    // queued its close: the close then reads the peer's answer by itself.
    boost::asio::awaitable<void> close_finished();
    // The session is over: the queue refuses further messages and the socket is closed.
    void shutdown();

private:
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<void> watcher();
    void abort();

    WsStream ws_;
    boost::asio::any_io_executor ex_;
    rooms::ClientHandle handle_;
    boost::beast::flat_buffer read_buffer_;
    bool done_ = false;
    // Ends the pending read and the pending close when the connection ends.
    boost::asio::cancellation_signal read_cancel_;
    boost::asio::cancellation_signal close_cancel_;
    bool close_over_ = false;
    boost::asio::steady_timer close_over_signal_;
};

}  // namespace parlowind::signaling
