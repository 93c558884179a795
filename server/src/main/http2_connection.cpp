/*
 * Runs one HTTP/2 connection by moving bytes between the socket and an nghttp2 session. Received
 * bytes go into the session, whose callbacks collect each request in an H2Stream; the end of a
 * request starts a coroutine that rebuilds it as HTTP/1.1 text, dispatches it and submits the
 * answer. A single write loop pulls the resulting frames out of the session, and file bodies are
 * loaded piece by piece while it does. The coroutines share the session, the stream map and the
 * flags without locks, because they run on the connection's executor. start must succeed before
 * run is called.
 */
#include "main/http2_connection.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <spdlog/spdlog.h>

#include "main/blocking_pool.hpp"
#include "main/create_room_body.hpp"
#include "main/http_server.hpp"
#include "signaling/http_reply.hpp"

namespace parlowind::main {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Completions hand back their error code as a value, so a closed socket ends a loop by a plain
// test and not by an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The same limit on a request's header fields as over HTTP/1.1.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// With a POST body of up to 2 MiB buffered per stream, this bounds what one connection holds.
constexpr std::uint32_t kMaxConcurrentStreams = 32;
// Most bytes gathered from the session for one socket write.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Bytes of a file answer read at a time.
constexpr std::size_t kFilePiece = 64 * 1024;

// One request stream: what came in, and the answer while it is being sent.
struct H2Stream {
    std::string method, path, authority;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t header_bytes = 0;
    std::string body;
    bool header_too_large = false;
    bool body_too_large = false;
    // Set once nghttp2 has dropped the stream. Coroutines may still hold the object then, so they
    // test this after every wait before they use the stream's id.
    bool closed = false;
    // The answer's body, or the piece of its file read last, and how much of it nghttp2 has taken.
    std::string out;
    std::size_t out_pos = 0;
    // A file answer is read piece by piece as the client takes it, as over HTTP/1.1.
    std::shared_ptr<OpenFile> file;
    std::uint64_t file_size = 0;
    // Counts the bytes loaded into out, not those sent: it runs ahead of the client by whatever is
    // left in out.
    std::uint64_t file_offset = 0;
    // True while a piece is being loaded, so that a second request for data does not read the same
    // offset again.
    bool reading = false;
};

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Header fields that belong to one HTTP/1.1 connection and may not appear in HTTP/2.
bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade";
}

// Held by shared_ptr because each spawned coroutine keeps its own reference: the object lives
// until the last of them ends, even after the socket is closed.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(beast::tcp_stream stream, std::shared_ptr<const Router> router, tcp::endpoint peer)
        : stream_(std::move(stream)), router_(std::move(router)), peer_(peer), idle_timer_(stream_.get_executor()) {}

    ~Session() {
        if (session_) nghttp2_session_del(session_);
    }

    bool start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        // The session keeps this bare pointer for its callbacks. It copies the callback table,
        // which is why the table can be deleted right after, before the result is looked at.
        const int rv = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) return false;
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit}};
        // This only queues the SETTINGS frame; the first flush in run sends it.
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    asio::awaitable<void> run(beast::flat_buffer buffer) {
        // The bytes read before the hand-over go in first, since nghttp2 expects the client
        // preface at the start and request frames may already follow it.
        if (!receive(buffer.cdata())) {
            finish();
            co_return;
        }
        // From here the time-outs come from idle_watch, which can tell an idle connection from a
        // stalled one; the stream's own timer cannot.
        stream_.expires_never();
        asio::co_spawn(stream_.get_executor(), [self = shared_from_this()] { return self->idle_watch(); }, asio::detached);
        std::vector<char> scratch(16 * 1024);
        for (;;) {
            flush();
            // Neither reading nor writing is wanted once the session is over, for instance after a
            // GOAWAY when the last stream has ended.
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), use_tuple);
            if (ec) break;
            last_activity_ = std::chrono::steady_clock::now();
            if (!receive(asio::const_buffer(scratch.data(), n))) break;
        }
        finish();
    }

private:
    // An idle connection (no stream open, nothing read or written) ends after the request read
    // time-out, like an idle HTTP/1.1 keep-alive connection; one whose open streams make no
    // progress (no request bytes in, no response bytes out) ends after the stall time-out, like
    // a stalled HTTP/1.1 response. A wake-up before the deadline waits for the next one.
    asio::awaitable<void> idle_watch() {
        while (!done_) {
            // Computed anew on each round, since both time stamps move while the timer sleeps. A
            // stream that opens or closes does not re-arm the timer; the other time-out applies
            // from the next wake-up.
            const auto deadline = streams_.empty() ? last_activity_ + kRequestReadTimeout
                                                   : last_progress_ + kResponseStallTimeout;
            if (std::chrono::steady_clock::now() >= deadline) {
                finish();
                break;
            }
            idle_timer_.expires_at(deadline);
            co_await idle_timer_.async_wait(use_tuple);
        }
    }

    void progressed() { last_progress_ = std::chrono::steady_clock::now(); }

    // The callbacks below run inside this call, so streams are created, filled and closed before
    // it returns. A negative result is an error the connection cannot recover from.
    bool receive(asio::const_buffer data) {
        const auto rv = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data.data()), data.size());
        return rv >= 0;
    }

    // Can be called more than once: errors of a socket already closed are ignored. Closing makes
    // pending reads and writes complete with an error, and the cancelled timer wakes idle_watch,
    // so the other coroutines see the end and return.
    void finish() {
        done_ = true;
        idle_timer_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    // Sends what the session has queued; one write at a time.
    void flush() {
        // When a loop is already running it picks up newly queued frames by itself, because it
        // asks the session again after each write. Two loops would mix their bytes on the socket.
        if (writing_ || done_) return;
        writing_ = true;
        asio::co_spawn(stream_.get_executor(), [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
    }

    asio::awaitable<void> write_loop() {
        std::string chunk;
        for (;;) {
            chunk.clear();
            const std::uint64_t data_before = data_bytes_taken_;
            // The limit is tested before each addition, so a chunk can exceed it by one block from
            // the session. The block is copied since nghttp2 keeps it valid only until the next
            // call.
            while (chunk.size() < kWriteChunk && !done_) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(session_, &data);
                if (n <= 0) break;
                chunk.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (chunk.empty() || done_) break;
            // Only response bytes that the client takes count as progress; frames of the
            // connection itself (pings, settings) do not.
            const bool carries_data = data_bytes_taken_ != data_before;
            asio::const_buffer rest = asio::buffer(chunk);
            boost::system::error_code ec;
            while (rest.size() > 0 && !ec) {
                // Written in parts, not with one composed write, so that each part the client
                // takes moves the time stamps; a slow but steady client is not cut off.
                auto [write_ec, written] = co_await stream_.async_write_some(rest, use_tuple);
                ec = write_ec;
                rest += written;
                last_activity_ = std::chrono::steady_clock::now();
                if (written > 0 && carries_data) progressed();
            }
            if (ec) {
                finish();
                break;
            }
        }
        writing_ = false;
        // run may be waiting in a read at this point and would not notice that the session is
        // over; closing the socket releases it.
        if (!done_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) finish();
    }

    std::shared_ptr<H2Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // Trailers arrive as HEADERS too, with another category; without this test they would
        // replace the stream and lose its request.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self(user_data).streams_[frame->hd.stream_id] = std::make_shared<H2Stream>();
            self(user_data).progressed();
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        auto s = self(user_data).find(frame->hd.stream_id);
        if (!s) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        s->header_bytes += namelen + valuelen + 4;
        if (s->header_bytes > kHeaderLimit) {
            // The sum never shrinks, so later fields are dropped as well. The request still runs
            // to its end, and handle then answers 431.
            s->header_too_large = true;
            return 0;
        }
        if (n == ":method") {
            s->method = v;
        } else if (n == ":path") {
            s->path = v;
        } else if (n == ":authority") {
            s->authority = v;
        } else if (!n.starts_with(':')) {
            s->headers.emplace_back(n, v);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        auto s = self(user_data).find(stream_id);
        if (s) self(user_data).progressed();
        // Only a POST's body is read by a handler; others are not kept.
        if (!s || s->body_too_large || s->method != "POST") return 0;
        // Tested before appending, so the buffer never holds more than the limit: a body of
        // exactly 2097152 bytes passes, one byte more sets the flag, and handle answers 413.
        if (s->body.size() + len > kBodyLimit) {
            s->body_too_large = true;
            s->body.clear();
            return 0;
        }
        s->body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // A request without a body ends on its HEADERS frame, one with a body on its last DATA
        // frame or on its trailers.
        const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!request_end) return 0;
        Session& session = self(user_data);
        auto s = session.find(frame->hd.stream_id);
        if (!s) return 0;
        const std::int32_t id = frame->hd.stream_id;
        asio::co_spawn(session.stream_.get_executor(),
                       [keep = session.shared_from_this(), s, id] { return keep->handle(s, id); }, asio::detached);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Session& session = self(user_data);
        if (auto s = session.find(stream_id)) {
            // The flag has to be set as well as the entry erased: a running handler holds its own
            // pointer and does not look in the map.
            s->closed = true;
            session.streams_.erase(stream_id);
        }
        return 0;
    }

    // Called by nghttp2 from within mem_send when the stream may send. For a file of 100000 bytes
    // the first call defers, 65536 bytes are loaded and taken, the next call defers again, and the
    // last 34464 bytes carry the end flag.
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
        auto* s = static_cast<H2Stream*>(source->ptr);
        const bool file_left = s->file && s->file_offset < s->file_size;
        if (s->out_pos == s->out.size() && file_left) {
            // The next piece comes from the blocking pool; the stream waits for it.
            if (!s->reading) self(user_data).read_piece(stream_id);
            return NGHTTP2_ERR_DEFERRED;
        }
        const std::size_t n = std::min(length, s->out.size() - s->out_pos);
        std::memcpy(buf, s->out.data() + s->out_pos, n);
        s->out_pos += n;
        self(user_data).data_bytes_taken_ += n;
        // file_left was worked out before the copy; with more of the file to come, an emptied
        // buffer is not the end of the body.
        if (s->out_pos == s->out.size() && !file_left) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    void read_piece(std::int32_t id) {
        auto s = find(id);
        if (!s) return;
        s->reading = true;
        asio::co_spawn(stream_.get_executor(), [self = shared_from_this(), s, id] { return self->load_piece(s, id); },
                       asio::detached);
    }

    asio::awaitable<void> load_piece(std::shared_ptr<H2Stream> s, std::int32_t id) {
        // Never asks past the promised size, even when the file has grown since it was opened.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, s->file_size - s->file_offset));
        std::optional<std::string> piece;
        try {
            auto task = run_blocking(std::function<std::optional<std::string>()>(
                [file = s->file, offset = s->file_offset, want]() -> std::optional<std::string> {
                    std::string out(want, '\0');
                    ssize_t n;
                    do {
                        n = ::pread(file->fd(), out.data(), want, static_cast<off_t>(offset));
                    } while (n < 0 && errno == EINTR);
                    // Zero bytes mean the file ended too early, because want is above zero here. A
                    // short read is fine: the offset advances by what came.
                    if (n <= 0) return std::nullopt;
                    out.resize(static_cast<std::size_t>(n));
                    return out;
                }));
            piece = co_await std::move(task);
        } catch (const BackgroundTaskFailed&) {
            piece.reset();
        }
        s->reading = false;
        // The stream or the whole connection may have ended during the read, and then the id must
        // not be used any more.
        if (done_ || s->closed) co_return;
        // A file that shrank or failed mid-way cannot keep the promised length: the stream ends
        // so the client sees a short body, never a wrong one.
        if (!piece) {
            reset(s, id);
            co_return;
        }
        s->file_offset += piece->size();
        // Replacing the buffer loses nothing, since read_body asks for a piece only when the
        // previous one is used up.
        s->out = std::move(*piece);
        s->out_pos = 0;
        // A deferred stream is not asked for data again until it is resumed; the flush then
        // restarts the writing if the loop had stopped.
        nghttp2_session_resume_data(session_, id);
        flush();
    }

    // The request as the HTTP/1.1 parser would have made it, whole; none when it does not parse.
    static std::unique_ptr<http::request_parser<http::string_body>> parse_request(const H2Stream& s) {
        // A CONNECT request may carry only an authority, which then serves as the target.
        std::string text = s.method + " " + (s.path.empty() ? s.authority : s.path) + " HTTP/1.1\r\n";
        bool has_host = false;
        for (const auto& [name, value] : s.headers) {
            // The client's length is replaced by the size of the body actually kept, which is 0
            // for methods other than POST; a differing length would leave the parser waiting or
            // cut the text short.
            if (name == "content-length" || connection_specific(name)) continue;
            if (name == "host") has_host = true;
            text += name + ": " + value + "\r\n";
        }
        if (!has_host && !s.authority.empty()) text += "host: " + s.authority + "\r\n";
        text += "content-length: " + std::to_string(s.body.size()) + "\r\n\r\n";
        text += s.body;
        auto parser = std::make_unique<http::request_parser<http::string_body>>();
        // Without eager the parser would stop after the header and the single put below would not
        // reach the body.
        parser->eager(true);
        // Twice the limit leaves room for the request line's fixed parts and the fields added
        // here.
        parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit * 2));
        parser->body_limit(kBodyLimit);
        beast::error_code ec;
        parser->put(asio::buffer(text), ec);
        // Text that ends early is not an error to put, so completeness is tested separately.
        if (ec || !parser->is_done()) return nullptr;
        parser->get().version(20);
        return parser;
    }

    asio::awaitable<void> handle(std::shared_ptr<H2Stream> s, std::int32_t id) {
        Reply reply;
        bool head = s->method == "HEAD";
        if (s->header_too_large) {
            reply = empty_response(http::status::request_header_fields_too_large);
        } else if (s->body_too_large) {
            reply = signaling::plain_text_response(http::status::payload_too_large,
                                                   "Failed to buffer the request body: length limit exceeded");
        } else if (auto parser = parse_request(*s)) {
            beast::flat_buffer unused;
            // The parser is already done, so Exchange::read_body returns at once and no handler
            // reading its body that way touches the socket, which run is reading.
            Exchange ex(stream_, unused, *parser, peer_);
            try {
                reply = co_await dispatch_request(*router_, ex);
            } catch (const std::exception& e) {
                spdlog::error("request handler failed: {}", e.what());
                reply = empty_response(http::status::internal_server_error);
            }
        } else {
            reply = empty_response(http::status::bad_request);
        }
        respond(s, id, reply, head);
    }

    void reset(const std::shared_ptr<H2Stream>& s, std::int32_t id) {
        if (done_ || s->closed) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        flush();
    }

    void respond(const std::shared_ptr<H2Stream>& s, std::int32_t id, Reply& reply, bool head) {
        if (done_ || s->closed) return;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string status;
        if (auto* res = std::get_if<Response>(&reply)) {
            status = std::to_string(res->result_int());
            // HTTP/2 requires lower-case field names, and connection_specific compares against
            // lower-case ones.
            for (const auto& f : res->base()) fields.emplace_back(lower(f.name_string()), std::string(f.value()));
            // For HEAD the body stays behind while the fields, its length included, are sent as
            // they are.
            if (!head) s->out = std::move(res->body());
        } else if (auto* file = std::get_if<FileReply>(&reply)) {
            status = std::to_string(file->head.result_int());
            for (const auto& f : file->head.base()) fields.emplace_back(lower(f.name_string()), std::string(f.value()));
            fields.emplace_back("content-length", std::to_string(file->size));
            if (!head) {
                s->file = file->file;
                s->file_size = file->size;
            }
        } else {
            // Nothing takes a connection over HTTP/2.
            reset(s, id);
            return;
        }
        std::vector<nghttp2_nv> nva;
        // The entries only point into the strings, so fields must not change after this; nghttp2
        // copies names and values when the response is submitted.
        auto add = [&nva](const std::string& name, const std::string& value) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        };
        const std::string status_name = ":status";
        // Pseudo-header fields must come before the ordinary ones.
        add(status_name, status);
        for (const auto& [name, value] : fields) {
            if (!connection_specific(name)) add(name, value);
        }
        nghttp2_data_provider provider{};
        // A bare pointer: the entry in streams_ keeps the object alive until on_stream_close,
        // after which nghttp2 no longer reads from it.
        provider.source.ptr = s.get();
        provider.read_callback = read_body;
        // Without a provider the HEADERS frame itself ends the stream, as for HEAD, an empty body
        // or an empty file.
        const bool has_body = !head && (!s->out.empty() || s->file_size > 0);
        // Restarts the stall time-out, so the time the handler took does not count against sending
        // the answer.
        progressed();
        if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
        flush();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const Router> router_;
    tcp::endpoint peer_;
    // Must stay declared after stream_, whose executor it is built from.
    asio::steady_timer idle_timer_;
    nghttp2_session* session_ = nullptr;
    // Holds the streams nghttp2 has open; whether it is empty decides which time-out idle_watch
    // applies.
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    bool writing_ = false;
    bool done_ = false;
    std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
    // The last time a request or a response of an open stream moved.
    std::chrono::steady_clock::time_point last_progress_ = last_activity_;
    // Response body bytes handed to the session so far.
    std::uint64_t data_bytes_taken_ = 0;
};

}  // namespace

asio::awaitable<void> serve_http2(beast::tcp_stream stream, beast::flat_buffer buffer, std::shared_ptr<const Router> router,
                                  tcp::endpoint peer) {
    // Has to be a shared_ptr, since run calls shared_from_this. When start fails, dropping it
    // closes the socket.
    auto session = std::make_shared<Session>(std::move(stream), std::move(router), peer);
    if (!session->start()) co_return;
    co_await session->run(std::move(buffer));
}

}  // namespace parlowind::main
