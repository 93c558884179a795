#pragma once
// The layer between a WebSocket and its TCP stream that lets one write carry many messages.
//
// Everything written to the layer is appended to a buffer and sent by one flush loop, one
// write in flight: the connection's writer appends the frames of every queued message and
// then waits for the flush, so a burst of messages costs one system call instead of one
// each. The WebSocket's own writes (the handshake answer, pongs, close frames) go through
// the same buffer, so frames never interleave. All of it runs on the connection's strand.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace parlowind::signaling {

class GatherStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    explicit GatherStream(next_layer_type&& next);

    executor_type get_executor() noexcept { return state_->next.get_executor(); }
    next_layer_type& next_layer() noexcept { return state_->next; }
    const next_layer_type& next_layer() const noexcept { return state_->next; }

    // Serves reads from a buffer of its own, refilled with up to kReadBufferBytes a time: the
    // WebSocket asks for little more than one network frame per read, so under a backlog of
    // messages one system call now brings many.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                namespace asio = boost::asio;
                auto ex = asio::get_associated_executor(handler, get_executor());
                State& s = *state_;
                if (s.in_begin != s.in_end || asio::buffer_size(b) == 0) {
                    const std::size_t n = take_input(s, b);
                    asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}, n));
                    return;
                }
                if (s.in.empty()) s.in.resize(kReadBufferBytes);
                s.next.async_read_some(
                    asio::buffer(s.in),
                    asio::bind_executor(ex, [state = state_, b, h = std::move(handler)](
                                                boost::system::error_code ec, std::size_t got) mutable {
                        state->in_begin = 0;
                        state->in_end = ec ? 0 : got;
                        const std::size_t n = ec ? 0 : take_input(*state, b);
                        std::move(h)(ec, n);
                    }));
            },
            token, buffers);
    }

    // Appends the bytes and completes at once (posted); the flush loop sends them. An earlier
    // failed flush fails every later write.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::size_t n = 0;
                if (!state_->error) {
                    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
                        boost::asio::const_buffer piece(*it);
                        append_copy(piece.data(), piece.size());
                        n += piece.size();
                    }
                    kick();
                }
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                boost::asio::post(ex, boost::asio::append(std::move(handler), state_->error, n));
            },
            token, buffers);
    }

    // Bytes already read from the socket before this layer took it over (what a client sent
    // right behind its upgrade request): later reads return them first.
    void preload(boost::asio::const_buffer bytes) {
        State& s = *state_;
        s.in.resize(std::max(kReadBufferBytes, bytes.size()));
        boost::asio::buffer_copy(boost::asio::buffer(s.in), bytes);
        s.in_begin = 0;
        s.in_end = bytes.size();
    }

    // Appends one whole text frame (final, unmasked: the server's side) without copying a
    // large text: the shared text is kept until it has been sent.
    void append_text_frame(std::shared_ptr<const std::string> text);
    // Starts the flush loop when something waits to be sent and none runs.
    void kick();
    // Sends what is appended (starting the flush loop when needed) and waits until all of it
    // has been sent; the error of a failed send.
    boost::asio::awaitable<boost::system::error_code> flushed();
    // Bytes appended and not yet sent.
    std::size_t pending_bytes() const { return state_->pending_bytes; }

private:
    struct Piece {
        std::string owned;                         // small frames and headers, copied together
        std::shared_ptr<const std::string> text;   // a large text, sent where it lies
    };
    // Shared with a running flush loop, which may outlive the stream by one completion.
    struct State {
        explicit State(next_layer_type&& n);
        next_layer_type next;
        std::vector<Piece> pending;
        std::vector<Piece> sending;
        std::size_t pending_bytes = 0;
        bool flushing = false;
        boost::system::error_code error;
        // Rung (cancelled) whenever the flush loop ends; waiters re-check.
        boost::asio::steady_timer flushed_signal;
        // Bytes read from the socket and not yet taken by the WebSocket: in[in_begin, in_end).
        std::vector<char> in;
        std::size_t in_begin = 0;
        std::size_t in_end = 0;
    };
    static constexpr std::size_t kReadBufferBytes = 16 * 1024;
    template <class MutableBuffers>
    static std::size_t take_input(State& s, const MutableBuffers& b) {
        const std::size_t n =
            boost::asio::buffer_copy(b, boost::asio::buffer(s.in.data() + s.in_begin, s.in_end - s.in_begin));
        s.in_begin += n;
        return n;
    }
    void append_copy(const void* data, std::size_t size);
    static boost::asio::awaitable<void> flush_loop(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

// How long the end of a connection may wait for the peer: its answer to our close frame, or
// the end of its stream after the close frames were exchanged or a protocol error was sent.
inline constexpr std::chrono::seconds kCloseTimeout{2};

// The end of a connection: what is still buffered (the close frame) goes out, our side is
// shut down, the peer has kCloseTimeout to end its side, then the socket is closed. A peer
// that never ends its side no longer holds the session.
boost::asio::awaitable<boost::system::error_code> teardown(GatherStream& stream);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, GatherStream& stream, TeardownHandler&& handler) {
    namespace asio = boost::asio;
    auto ex = asio::get_associated_executor(handler, stream.get_executor());
    asio::co_spawn(stream.get_executor(), teardown(stream),
                   asio::bind_executor(ex, [h = std::forward<TeardownHandler>(handler)](
                                               std::exception_ptr, boost::system::error_code ec) mutable {
                       std::move(h)(ec);
                   }));
}

}  // namespace parlowind::signaling
