#pragma once
// What a request handler sees of its request and what it hands back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "signaling/ws_handler.hpp"

namespace parlowind::main {

namespace http = boost::beast::http;
using Request = signaling::Request;
using Response = signaling::Response;

// An open file whose descriptor is closed with the last owner.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A file streamed as the body; `head` carries status and headers, Content-Length is the size.
struct FileReply {
    http::response<http::empty_body> head;
    std::shared_ptr<OpenFile> file;
    std::uint64_t size = 0;
};

// The handler took the connection (a WebSocket session ran on it).
struct TakenOver {};

using Reply = std::variant<Response, FileReply, TakenOver>;

// Why a body could not be read: the status and the plain-text sentence to answer with.
struct BodyError {
    http::status status;
    std::string text;
};

class Exchange {
public:
    Exchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
             http::request_parser<http::string_body>& parser, boost::asio::ip::tcp::endpoint peer)
        : stream_(stream), buffer_(buffer), parser_(parser), peer_(peer) {}

    const Request& request() const { return parser_.get(); }
    const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
    boost::beast::tcp_stream& stream() { return stream_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    // Path parameters in the route's order, percent-decoded.
    std::vector<std::string> params;

    // Reads the rest of the body, at most `limit` bytes.
    boost::asio::awaitable<std::optional<BodyError>> read_body(std::uint64_t limit);
    // The whole request, body included (read first when needed); the exchange is spent.
    boost::asio::awaitable<std::optional<Request>> take_request(std::uint64_t limit);

private:
    boost::beast::tcp_stream& stream_;
    boost::beast::flat_buffer& buffer_;
    http::request_parser<http::string_body>& parser_;
    boost::asio::ip::tcp::endpoint peer_;
};

using Handler = std::function<boost::asio::awaitable<Reply>(Exchange&)>;

// A JSON answer: compact, keys in ascending byte order.
template <class Json>
Response json_response(http::status status, const Json& value) {
    Response res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    res.prepare_payload();
    return res;
}

Response empty_response(http::status status);

}  // namespace parlowind::main
