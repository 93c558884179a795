// What a client cannot make the server hold: connections that never finish their request,
// idle keep-alive connections, and the descriptor limit the server gives itself.

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "server_fixture.hpp"

using namespace parlowind::servertest;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A raw connection that sends exactly what it is told and then waits for the server to end it.
class RawConnection {
public:
    explicit RawConnection(int port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Starts waiting for the end of the connection; everything that arrives is kept.
    void watch() {
        socket_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
            received_.append(chunk_, n);
            if (ec) {
                ended_ = true;
                return;
            }
            watch();
        });
    }
    bool ended() const { return ended_; }
    const std::string& received() const { return received_; }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    tcp::socket socket_;
    char chunk_[4096];
    std::string received_;
    bool ended_ = false;
};

std::string limit_line(pid_t pid, const std::string& name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(name, 0) == 0) return line;
    return {};
}

}  // namespace

// Half-sent headers, a stalled body and an idle keep-alive connection are each ended by the
// server once the read time-out (30 s) has passed; all three wait side by side.
TEST(Limits, StalledRequestsAndIdleConnectionsAreEnded) {
    auto server = fixture_server();
    const int port = server.port();
    RawConnection half_header(port), stalled_body(port), idle(port), half_preface(port), idle_h2(port);
    half_header.send("GET /api/config HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    stalled_body.send("POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000\r\n\r\n{\"pin\":");
    idle.send("GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n");
    // HTTP/2: a preface cut short, and a connection that opened and then says nothing.
    half_preface.send("PRI * HTTP/2.0\r\n");
    idle_h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
    RawConnection* all[] = {&half_header, &stalled_body, &idle, &half_preface, &idle_h2};
    for (RawConnection* c : all) c->watch();
    auto deadline = std::chrono::steady_clock::now() + 90s;
    auto all_ended = [&] {
        return half_header.ended() && stalled_body.ended() && idle.ended() && half_preface.ended() && idle_h2.ended();
    };
    while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
        for (RawConnection* c : all) c->io().poll();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(half_header.ended());
    EXPECT_TRUE(stalled_body.ended());
    EXPECT_TRUE(idle.ended());
    EXPECT_TRUE(half_preface.ended());
    EXPECT_TRUE(idle_h2.ended());
    // The HTTP/2 connection got the server's settings and the acknowledgement of its own.
    EXPECT_GE(idle_h2.received().size(), 18u);
    // The idle connection had its answer before it was ended.
    EXPECT_EQ(idle.received().rfind("HTTP/1.1 200", 0), 0u) << idle.received();
    // The server still serves.
    EXPECT_EQ(fetch(port, http::verb::get, "/api/config").result_int(), 200);
}

TEST(Limits, UpgradeRequestWithABodyIsNotBuffered) {
    auto server = fixture_server();
    RawConnection c(server.port());
    c.send("GET /ws/nothing?role=viewer HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: 2000000\r\n\r\n");
    c.watch();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!c.ended() && std::chrono::steady_clock::now() < deadline) c.io().run_one_for(200ms);
    ASSERT_TRUE(c.ended());
    EXPECT_EQ(c.received().rfind("HTTP/1.1 4", 0), 0u) << c.received();
}

// The server raises its own soft descriptor limit to the hard limit at start.
TEST(Limits, DescriptorLimitIsRaisedToTheHardLimit) {
    struct rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
    struct rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::string line;
    {
        auto server = fixture_server();
        line = limit_line(server.process().pid(), "Max open files");
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_NE(soft, "256") << line;
}
