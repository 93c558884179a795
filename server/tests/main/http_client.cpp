/*
 * Blocking HTTP/1.1 client for tests against a server on 127.0.0.1. An HttpClient keeps one socket
 * and one read buffer, so successive requests share a connection, and bytes read past one answer
 * wait for the next. The free functions open a connection for a single exchange. Network errors in
 * connecting or exchanging throw.
 */
#include "http_client.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

namespace parlowind::servertest {

namespace asio = boost::asio;
using asio::ip::tcp;

HttpClient::HttpClient(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}

Response HttpClient::request(http::verb method, const std::string& target, const Headers& headers, const std::string& body) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    // A POST without a body still gets "Content-Length: 0" from prepare_payload.
    if (!body.empty() || method == http::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // The answer to a HEAD may state a length but brings no body; without this the read would wait
    // for one.
    if (method == http::verb::head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
}

Response HttpClient::head(const std::string& target) { return request(http::verb::head, target); }

Response HttpClient::post_json(const std::string& target, const std::string& body, const Headers& extra) {
    Headers h{{"Content-Type", "application/json"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return request(http::verb::post, target, h, body);
}

// Polls for up to 100 times 20 ms, about 2 s. A byte of data counts as still open and is lost. The
// socket stays non-blocking, so make this the last call on a client.
bool HttpClient::closed_by_server() {
    socket_.non_blocking(true);
    char c;
    for (int i = 0; i < 100; ++i) {
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&c, 1), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
        if (ec != asio::error::would_block) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Response fetch(int port, http::verb method, const std::string& target, const Headers& headers, const std::string& body) {
    HttpClient client(port);
    return client.request(method, target, headers, body);
}

Response create_room(int port, const std::string& body, const Headers& extra) {
    HttpClient client(port);
    return client.post_json("/api/rooms", body, extra);
}

std::vector<std::string> header_order(const Response& res) {
    std::vector<std::string> out;
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.push_back(name);
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace parlowind::servertest
