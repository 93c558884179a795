#include "main/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include "main/blocking_pool.hpp"
#include "main/http2_connection.hpp"
#include "signaling/http_reply.hpp"

namespace parlowind::main {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

Response empty_response(http::status status) {
    Response res{status, 11};
    res.content_length(0);
    return res;
}

asio::awaitable<std::optional<BodyError>> Exchange::read_body(std::uint64_t limit) {
    if (parser_.is_done()) co_return std::nullopt;
    if (auto len = parser_.content_length(); len && *len > limit) {
        co_return BodyError{http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"};
    }
    auto expect = parser_.get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
        if (ec) co_return BodyError{http::status::bad_request, "Failed to buffer the request body: " + ec.message()};
    }
    parser_.body_limit(limit);
    // A body that stalls must not hold the connection and its buffer for ever.
    stream_.expires_after(kRequestReadTimeout);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
    stream_.expires_never();
    if (ec == http::error::body_limit) {
        co_return BodyError{http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"};
    }
    if (ec) co_return BodyError{http::status::bad_request, "Failed to buffer the request body: " + ec.message()};
    co_return std::nullopt;
}

asio::awaitable<std::optional<Request>> Exchange::take_request(std::uint64_t limit) {
    auto error = co_await read_body(limit);
    if (error) co_return std::nullopt;
    co_return parser_.release();
}

void enable_tcp_keepalive(tcp::socket& socket) {
    int fd = socket.native_handle();
    int on = 1, idle = kKeepAliveIdleSecs, interval = kKeepAliveIntervalSecs, count = kKeepAliveProbes;
    // Keep-alive probes only go out while nothing sent waits for its acknowledgement: data
    // sent to a peer that vanished is given up after as long.
    unsigned user_timeout_ms = (kKeepAliveIdleSecs + kKeepAliveIntervalSecs * kKeepAliveProbes) * 1000;
    // Failures only leave the system's defaults in place.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

namespace {

// Writes all of `data`; false when the write failed or the client took nothing of it for the
// stall time-out (the stream's expiry then closes the socket).
asio::awaitable<bool> write_with_progress(beast::tcp_stream& stream, asio::const_buffer data) {
    while (data.size() > 0) {
        stream.expires_after(kResponseStallTimeout);
        auto [ec, n] = co_await stream.async_write_some(data, use_tuple);
        if (ec) co_return false;
        data += n;
    }
    stream.expires_never();
    co_return true;
}

// Writes what the serializer holds (only the header when `header_only`), with the same
// time-out for each piece the client takes.
template <class Body>
asio::awaitable<bool> serialize_with_progress(beast::tcp_stream& stream, http::response_serializer<Body>& sr,
                                              bool header_only) {
    if (header_only) sr.split(true);
    while (header_only ? !sr.is_header_done() : !sr.is_done()) {
        stream.expires_after(kResponseStallTimeout);
        auto [ec, n] = co_await http::async_write_some(stream, sr, use_tuple);
        if (ec) co_return false;
    }
    stream.expires_never();
    co_return true;
}

// Writes the file in chunks read on the blocking pool; false when the connection must end.
asio::awaitable<bool> stream_file(beast::tcp_stream& stream, const FileReply& reply) {
    constexpr std::size_t kChunk = 256 * 1024;
    auto buffer = std::make_shared<std::vector<char>>(kChunk);
    std::uint64_t offset = 0;
    while (offset < reply.size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, reply.size - offset));
        ssize_t got = -1;
        try {
            auto task = run_blocking(std::function<ssize_t()>([file = reply.file, buffer, want, offset]() {
                ssize_t n;
                do {
                    n = ::pread(file->fd(), buffer->data(), want, static_cast<off_t>(offset));
                } while (n < 0 && errno == EINTR);
                return n;
            }));
            got = co_await std::move(task);
        } catch (const BackgroundTaskFailed&) {
            got = -1;
        }
        // A file that shrank or failed mid-way cannot keep the promised length: drop the
        // connection so the client sees a short body, never a wrong one.
        if (got <= 0) co_return false;
        const bool written =
            co_await write_with_progress(stream, asio::buffer(buffer->data(), static_cast<std::size_t>(got)));
        if (!written) co_return false;
        offset += static_cast<std::uint64_t>(got);
    }
    co_return true;
}

template <class Body>
asio::awaitable<bool> write_message(beast::tcp_stream& stream, http::response<Body>& res) {
    http::response_serializer<Body> sr{res};
    co_return co_await serialize_with_progress(stream, sr, false);
}

// Sends the reply; false when the connection must end after it.
asio::awaitable<bool> send_reply(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keep_alive, bool head) {
    if (auto* res = std::get_if<Response>(&reply)) {
        res->version(version);
        res->keep_alive(keep_alive);
        if (head) {
            // Same status and headers, no body: the Content-Length stays the body's.
            http::response<http::empty_body> bare{std::move(res->base())};
            const bool written = co_await write_message(stream, bare);
            co_return written && keep_alive;
        }
        const bool written = co_await write_message(stream, *res);
        co_return written && keep_alive;
    }
    auto& file = std::get<FileReply>(reply);
    file.head.version(version);
    file.head.keep_alive(keep_alive);
    file.head.content_length(file.size);
    http::response_serializer<http::empty_body> sr{file.head};
    const bool header_written = co_await serialize_with_progress(stream, sr, true);
    if (!header_written) co_return false;
    if (head) co_return keep_alive;
    const bool streamed = co_await stream_file(stream, file);
    co_return streamed && keep_alive;
}


}  // namespace

asio::awaitable<Reply> dispatch_request(const Router& router, Exchange& ex) {
    const auto& req = ex.request();
    auto match = router.match(req.method(), req.target());
    if (auto* hit = std::get_if<RouteHit>(&match)) {
        ex.params = std::move(hit->params);
        co_return co_await (*hit->handler)(ex);
    }
    if (auto* hit = std::get_if<StaticHit>(&match)) {
        auto reply = co_await serve_static(*hit);
        co_return reply;
    }
    if (auto* bad = std::get_if<BadPath>(&match)) co_return signaling::plain_text_response(http::status::bad_request, bad->text);
    if (auto* no = std::get_if<MethodNotAllowed>(&match)) {
        auto res = empty_response(http::status::method_not_allowed);
        res.set(http::field::allow, no->allow);
        co_return res;
    }
    co_return empty_response(http::status::not_found);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // HTTP/2 with prior knowledge opens with its preface; anything else is HTTP/1.x. Read
    // until the bytes so far either differ from the preface or hold all of it.
    stream.expires_after(kRequestReadTimeout);
    for (;;) {
        auto data = buffer.cdata();
        const std::string_view seen(static_cast<const char*>(data.data()), std::min(data.size(), kHttp2Preface.size()));
        if (seen != kHttp2Preface.substr(0, seen.size())) break;
        if (seen.size() == kHttp2Preface.size()) {
            stream.expires_never();
            co_await serve_http2(std::move(stream), std::move(buffer), router, peer);
            co_return;
        }
        auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
        if (read_ec) co_return;
        buffer.commit(n);
    }
    stream.expires_never();
    bool unread_body = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        // The route decides how much body it takes; the header alone must not be refused.
        parser.body_limit(boost::none);
        // Idle keep-alive connections and half-sent headers end after the read time-out.
        stream.expires_after(kRequestReadTimeout);
        auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        stream.expires_never();
        if (read_ec) {
            if (read_ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                read_ec != http::error::end_of_stream && read_ec != http::error::partial_message) {
                auto status = read_ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                   : http::status::bad_request;
                auto res = empty_response(status);
                res.keep_alive(false);
                co_await write_message(stream, res);
            }
            break;
        }
        Exchange ex(stream, buffer, parser, peer);
        const bool head = parser.get().method() == http::verb::head;
        const unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive();
        Reply reply;
        try {
            reply = co_await dispatch_request(*router, ex);
        } catch (const std::exception& e) {
            spdlog::error("request handler failed: {}", e.what());
            reply = empty_response(http::status::internal_server_error);
        }
        if (std::holds_alternative<TakenOver>(reply)) co_return;
        // A body nobody read is not drained: the connection ends after the answer.
        unread_body = !parser.is_done();
        if (unread_body) keep_alive = false;
        const bool go_on = co_await send_reply(stream, reply, version, keep_alive, head);
        if (!go_on) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unread_body) {
        // Closing with unread data would reset the connection and could destroy the answer
        // before the client reads it: swallow what is still coming for a short while.
        std::vector<char> scratch(64 * 1024);
        std::size_t swallowed = 0;
        stream.expires_after(std::chrono::seconds(2));
        while (swallowed < 8 * 1024 * 1024) {
            auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
            if (read_ec) break;
            swallowed += got;
        }
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                  std::vector<asio::any_io_executor> workers) {
    auto executor = co_await asio::this_coro::executor;
    if (workers.empty()) workers.push_back(executor);
    std::size_t next_worker = 0;
    asio::steady_timer pause(executor);
    auto next_warning = std::chrono::steady_clock::time_point::min();
    for (;;) {
        // Each connection gets a strand on the next worker: its reads, writes and timers stay
        // on one thread's loop, and no loop is shared by all connections.
        auto worker = workers[next_worker++ % workers.size()];
        auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(worker), use_tuple);
        if (!ec) {
            tcp::socket socket(std::move(accepted));
            enable_tcp_keepalive(socket);
            // Answers are written whole; waiting to coalesce them only adds latency.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(socket.get_executor(), serve_connection(std::move(socket), router), asio::detached);
            continue;
        }
        const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors or memory: let some connections finish, then go on. The
            // warning is written at most once a second, however often the accept is retried.
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_warning) {
                spdlog::warn("accept failed: {}; retrying shortly", ec.message());
                next_warning = now + std::chrono::seconds(1);
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (err == ECONNABORTED || err == ECONNRESET || err == EPROTO || err == EPERM || err == EINTR ||
            err == EAGAIN || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
            err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH || err == ETIMEDOUT) {
            continue;  // that connection is gone; the listener is fine
        }
        throw boost::system::system_error(ec);
    }
}

}  // namespace parlowind::main
