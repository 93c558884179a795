/*
 * Outgoing bytes collect as a list of pieces in a shared State, and a loop swaps the list out and
 * sends it as one gathered write. Appending only queues: kick() or flushed() must follow, and the
 * flushing flag keeps a second loop from starting beside the first. A send error sticks, so queued
 * pieces are dropped and later flushes return it. teardown() takes the same path for the last
 * bytes before it ends the socket.
 */
#include "signaling/gather_stream.hpp"

#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

namespace parlowind::signaling {

namespace asio = boost::asio;

namespace {

// Texts up to this size are copied next to their header; larger ones are sent in place.
constexpr std::size_t kCopyLimit = 16 * 1024;

// The header of a final, unmasked text frame.
std::size_t text_frame_header(std::size_t length, unsigned char out[10]) {
    out[0] = 0x81;
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    // The length goes out high byte first: 300 (0x012C) gives 126, 0x01, 0x2C.
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(length) >> (8 * (7 - i)));
    return 10;
}

}  // namespace

// The timer never expires by itself, so only a cancel wakes its waiters.
GatherStream::State::State(next_layer_type&& n)
    : next(std::move(n)), flushed_signal(next.get_executor(), asio::steady_timer::time_point::max()) {}

GatherStream::GatherStream(next_layer_type&& next) : state_(std::make_shared<State>(std::move(next))) {}

void GatherStream::append_copy(const void* data, std::size_t size) {
    if (size == 0) return;
    auto& pending = state_->pending;
    // A piece that refers to a shared text can't take copied bytes; a new piece after it keeps the
    // order.
    if (pending.empty() || pending.back().text) pending.emplace_back();
    pending.back().owned.append(static_cast<const char*>(data), size);
    state_->pending_bytes += size;
}

void GatherStream::append_text_frame(std::shared_ptr<const std::string> text) {
    unsigned char header[10];
    const std::size_t length = text ? text->size() : 0;
    append_copy(header, text_frame_header(length, header));
    // For an empty or null text the two header bytes are the whole frame.
    if (length == 0) return;
    if (length <= kCopyLimit) {
        append_copy(text->data(), length);
        return;
    }
    state_->pending.push_back(Piece{{}, std::move(text)});
    state_->pending_bytes += length;
}

void GatherStream::kick() {
    State& s = *state_;
    if (s.flushing || s.error || s.pending.empty()) return;
    // Set before the spawn, so that another kick() can't start a second loop.
    s.flushing = true;
    asio::co_spawn(get_executor(), flush_loop(state_), asio::detached);
}

asio::awaitable<void> GatherStream::flush_loop(std::shared_ptr<State> state) {
    State& s = *state;
    std::vector<asio::const_buffer> buffers;
    while (!s.pending.empty() && !s.error) {
        s.sending.clear();
        // Appends made during the write land in pending, so the buffers into sending stay valid.
        std::swap(s.sending, s.pending);
        s.pending_bytes = 0;
        buffers.clear();
        for (const Piece& p : s.sending) {
            if (p.text) {
                buffers.emplace_back(p.text->data(), p.text->size());
            } else {
                buffers.emplace_back(p.owned.data(), p.owned.size());
            }
        }
        auto [ec, n] = co_await asio::async_write(s.next, buffers, asio::as_tuple(asio::use_awaitable));
        if (ec) s.error = ec;
    }
    s.sending.clear();
    if (s.error) {
        s.pending.clear();
        s.pending_bytes = 0;
    }
    s.flushing = false;
    // The flag is cleared first, because woken waiters test it again.
    s.flushed_signal.cancel();
}

asio::awaitable<boost::system::error_code> GatherStream::flushed() {
    // Keeps the state while waiting, whatever happens to the stream meanwhile.
    std::shared_ptr<State> state = state_;
    if (!state->flushing && !state->error && !state->pending.empty()) {
        // No flush runs: this caller runs it, without a task and a signal of its own.
        state->flushing = true;
        co_await flush_loop(state);
        co_return state->error;
    }
    while (state->flushing && !state->error) {
        co_await state->flushed_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return state->error;
}

asio::awaitable<boost::system::error_code> teardown(GatherStream& stream) {
    // The result is ignored: the socket has to be closed after a failed flush too.
    co_await stream.flushed();
    auto& next = stream.next_layer();
    boost::system::error_code ec;
    next.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // The stream's own expiry closes the socket if the peer keeps its side open.
    next.expires_after(kCloseTimeout);
    char scratch[2048];
    // Input is read and discarded until end of stream, error or time-out; closing with unread data
    // could reset the connection and lose the close frame.
    for (;;) {
        auto [read_ec, n] = co_await next.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
    }
    next.expires_never();
    next.socket().close(ec);
    co_return boost::system::error_code{};
}

}  // namespace parlowind::signaling
