// The listener's own accept path, run in this process so that the accepted socket itself can
// be looked at.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "main/http_server.hpp"

namespace pm = parlowind::main;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The descriptor of this process whose local port is `local_port` and whose peer's port is
// `peer_port`: the server's side of a loopback connection.
std::optional<int> server_side(unsigned short local_port, unsigned short peer_port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::optional<int> found;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(dir)) continue;
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        if (local.sin_family == AF_INET && ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == peer_port) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

}  // namespace

// A peer whose network vanished is noticed by TCP keep-alive, since the server sends no
// pings of its own: 20 s idle, then 4 probes 5 s apart, and at most as long for data that
// is never acknowledged.
TEST(AcceptLoop, AcceptedSocketsCarryShortKeepAlive) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = acceptor.local_endpoint().port();
    asio::co_spawn(io, pm::accept_loop(acceptor, std::make_shared<const pm::Router>()), asio::detached);
    std::thread runner([&] { io.run(); });

    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    const unsigned short client_port = client.local_endpoint().port();
    std::optional<int> fd;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The accepted socket exists once the loop took it; its options are set before it is served.
    while (std::chrono::steady_clock::now() < deadline) {
        fd = server_side(port, client_port);
        if (fd && int_option(*fd, SOL_SOCKET, SO_KEEPALIVE) == 1) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fd) << "the accepted socket was not found";
    EXPECT_EQ(int_option(*fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
    EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 40000);

    io.stop();
    runner.join();
}
