#include "signaling/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace parlowind::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using rooms::OutMessage;

Connection::Connection(WsStream ws, asio::any_io_executor ex, std::size_t queue_cap_bytes)
    : ws_(std::move(ws)), ex_(std::move(ex)), close_over_signal_(ex_, asio::steady_timer::time_point::max()) {
    handle_.kill = std::make_shared<rooms::KillSwitch>(ex_);
    handle_.queue = std::make_shared<rooms::Outbox>(ex_, handle_.kill, queue_cap_bytes);
}

asio::awaitable<bool> Connection::write_direct(const std::string& text) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void Connection::start() {
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->writer(); }, asio::detached);
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->watcher(); }, asio::detached);
}

asio::awaitable<std::optional<std::string>> Connection::read_text() {
    for (;;) {
        if (done_) co_return std::nullopt;
        read_buffer_.consume(read_buffer_.size());
        auto [ec, n] = co_await ws_.async_read(
            read_buffer_, asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
        if (ec) co_return std::nullopt;
        if (!ws_.got_text()) continue;  // binary frames are not part of the protocol
        auto data = read_buffer_.cdata();
        co_return std::string(static_cast<const char*>(data.data()), data.size());
    }
}

asio::awaitable<void> gather_batch(rooms::Outbox& queue, std::vector<OutMessage>& batch) {
    std::size_t bytes = 0;
    std::size_t taken = queue.pop_batch(batch, kWriteBatchBytes);
    // While the peer's reader keeps producing (its next message is usually already waiting in
    // this loop), let it run and take what it adds: a burst then costs one write, not one per
    // message. A turn that adds nothing ends the gathering, so a lone message waits only for
    // one pass through the loop.
    for (int turn = 0; taken > 0 && turn < kGatherTurns; ++turn) {
        for (std::size_t i = batch.size() - taken; i < batch.size(); ++i) bytes += batch[i].size();
        if (bytes >= kWriteBatchBytes) break;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        taken = queue.pop_batch(batch, kWriteBatchBytes - bytes);
    }
}

asio::awaitable<void> Connection::writer() {
    auto queue = handle_.queue;
    auto& out = ws_.next_layer();
    bool closing = false;
    std::vector<OutMessage> batch;
    for (;;) {
        batch.clear();
        co_await gather_batch(*queue, batch);
        bool close_now = false;
        bool appended = false;
        for (OutMessage& m : batch) {
            if (done_ || closing) break;  // nothing goes out after our close frame
            if (m.kind == OutMessage::Kind::Close) {
                closing = close_now = true;
                break;
            }
            // The stream is closing or failed (a protocol error, the peer's close): no more
            // data frames after the close frame it has sent.
            if (!ws_.is_open()) {
                closing = true;
                break;
            }
            out.append_text_frame(std::move(m.text));
            appended = true;
        }
        if (appended) {
            // Every frame of the batch in one write.
            auto ec = co_await out.flushed();
            if (ec) {
                abort();
                co_return;
            }
        }
        if (close_now) {
            // No close code; the stream then waits for the peer's answer (at most the close
            // time-out), which the reading side sees as the end of the connection.
            auto [ec] = co_await ws_.async_close(
                websocket::close_reason{},
                asio::bind_cancellation_slot(close_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
            close_over_ = true;
            close_over_signal_.cancel();
            if (ec) {
                abort();
                co_return;
            }
        }
        if (!batch.empty()) continue;
        if (done_ || queue->closed()) co_return;
        co_await queue->wait();
    }
}

asio::awaitable<void> Connection::watcher() {
    co_await handle_.kill->wait();
    if (!done_) abort();
}

asio::awaitable<void> Connection::close_finished() {
    while (!close_over_) {
        co_await close_over_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void Connection::abort() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    close_over_ = true;
    close_over_signal_.cancel();
    // Closing the socket ends only the operations that wait on it; a stream operation that
    // waits for another one (a read waiting to write, a close waiting to read) is ended by
    // cancelling it. Posted, so that no coroutine resumes inside this call.
    asio::post(ex_, [self = shared_from_this()] {
        self->read_cancel_.emit(asio::cancellation_type::terminal);
        self->close_cancel_.emit(asio::cancellation_type::terminal);
    });
}

void Connection::shutdown() {
    if (done_) return;
    done_ = true;
    handle_.queue->close();
    handle_.kill->fire();
    abort();
}

}  // namespace parlowind::signaling
