#pragma once
// A small blocking HTTP/1.1 client for the tests: raw targets are sent as written, so
// escapes like "/shared/../x" reach the server unchanged.

#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "parlowind/testing/child_process.hpp"

namespace parlowind::servertest {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection.
class HttpClient {
public:
    explicit HttpClient(int port);
    Response request(http::verb method, const std::string& target, const Headers& headers = {}, const std::string& body = {});
    Response get(const std::string& target) { return request(http::verb::get, target); }
    Response head(const std::string& target);
    Response post_json(const std::string& target, const std::string& body, const Headers& extra = {});
    // Whether the server has closed the connection (reads EOF within a short wait).
    bool closed_by_server();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
Response fetch(int port, http::verb method, const std::string& target, const Headers& headers = {},
               const std::string& body = {});
Response create_room(int port, const std::string& body, const Headers& extra = {});

// The header names of a response in the order they were sent, lower-cased.
std::vector<std::string> header_order(const Response& res);

std::string read_file(const std::string& path);

}  // namespace parlowind::servertest
