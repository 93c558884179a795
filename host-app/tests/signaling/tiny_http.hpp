#pragma once
// A one-thread HTTP responder on a loopback port for answers the real server never gives:
// it records each request and sends back a canned answer (or none at all), optionally
// followed by a long stream of body bytes.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace parlowind::testing {

class TinyHttp {
public:
    // `answer` is written as it stands; empty: accept, read, then hold the connection silently.
    // `streamed`: after the answer, that many more bytes of body (sent until the client stops
    // taking them), for a body that, to the client, has no end.
    explicit TinyHttp(std::string answer, std::size_t streamed = 0)
        : answer_(std::move(answer)),
          streamed_(streamed),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttp() {
        stop_ = true;
        boost::system::error_code ec;
        // Wake the accept with a connection of our own.
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
        thread_.join();
    }

    static std::string reply(int status, const std::string& reason, const std::string& body,
                             const std::string& content_type = "application/json") {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Head and body of every request seen so far.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stop_) return;
            boost::asio::streambuf buffer;
            size_t head = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
            if (ec) continue;
            std::string text(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
            size_t length = 0;
            if (auto at = lower(text.substr(0, head)).find("content-length:"); at != std::string::npos) {
                length = std::stoul(text.substr(at + 15));
            }
            if (text.size() < head + length) {
                boost::asio::read(socket, buffer, boost::asio::transfer_exactly(head + length - text.size()), ec);
                text.assign(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(text);
            }
            if (answer_.empty()) {
                held_.push_back(std::move(socket));  // silent until the test ends
                continue;
            }
            boost::asio::write(socket, boost::asio::buffer(answer_), ec);
            const std::string chunk(64 * 1024, 'x');
            for (std::size_t left = streamed_; left > 0 && !ec && !stop_;) {
                std::size_t n = std::min(left, chunk.size());
                boost::asio::write(socket, boost::asio::buffer(chunk.data(), n), ec);
                left -= n;
            }
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    std::string answer_;
    std::size_t streamed_ = 0;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<boost::asio::ip::tcp::socket> held_;
    std::thread thread_;
};

}  // namespace parlowind::testing
