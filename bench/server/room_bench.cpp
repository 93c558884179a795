// Starts parlowind_signaling (beside this program) on a free loopback port and measures,
// over keep-alive connections from several client threads:
//   1. room creations per second, up to the registry's cap of 4096 rooms; the limiter admits
//      10 a minute per address, so the server trusts 127.0.0.1 as a proxy and every request
//      names another client address in X-Forwarded-For;
//   2. room status requests per second.
// Usage: server_room_bench [threads=8] [status_requests=100000]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

// Launches the signaling server as a child process and times two phases of blocking HTTP requests,
// with one connection per client thread. The first phase creates rooms and keeps their ids in a
// list per thread; the second asks for the status of those rooms, so it can start only after the
// first has been joined. Threads share the work through atomic counters rather than locks. The
// exit status is 0 only if all creations and all status requests were answered with 200.
extern char** environ;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The kernel picks the port; closing the acceptor on return leaves it free for the server to bind.
int free_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class Server {
public:
    explicit Server(int port) {
        // Resolved from the running executable, so the working directory the bench is started from
        // does not matter.
        auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "parlowind_signaling";
        std::vector<std::string> env{"HOST=127.0.0.1", "PORT=" + std::to_string(port), "PARLOWIND_LOG=warn",
                                     "PARLOWIND_TRUSTED_PROXIES=127.0.0.1", "PARLOWIND_LAN_PROBE=127.0.0.1"};
        // Settings from the caller's shell must not alter the run, so inherited ones with these
        // names are dropped. The '=' in the first two prefixes keeps variables such as HOSTNAME.
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            if (!v.starts_with("HOST=") && !v.starts_with("PORT=") && !v.starts_with("PARLOWIND_")) env.push_back(v);
        }
        std::vector<char*> envp;
        // env must not grow from here on, since envp points into its strings.
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            std::fprintf(stderr, "cannot start %s\n", path.c_str());
            std::exit(1);
        }
        // 500 attempts with 20 ms between them allow about 10 s for the start.
        for (int i = 0; i < 500; ++i) {
            asio::io_context io;
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "server did not start\n");
        std::exit(1);
    }
    // SIGTERM asks the server to shut down, and the wait blocks until it has exited, so no child
    // is left behind.
    ~Server() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

// Meant for one thread, as its calls block and nothing is locked. io_ is declared before socket_
// because the socket is constructed from it. buffer_ lives as long as the connection, since a read
// may take in bytes beyond the current response that belong to the next one. Network errors are
// thrown.
class Connection {
public:
    explicit Connection(int port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        socket_.set_option(tcp::no_delay(true));
    }
    http::response<http::string_body> send(http::request<http::string_body>& req) {
        http::write(socket_, req);
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        return res;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// Spreads the low 24 bits of i over three octets, so 300 becomes 10.0.1.44. Indices below 2^24
// give distinct addresses, which keeps each creation within the limit per address.
std::string address_for(unsigned i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 8;
    unsigned status_requests = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 100000;
    if (threads == 0) threads = 1;
    constexpr unsigned kCap = 4096;

    int port = free_port();
    Server server(port);

    // Phase 1: creations up to the cap.
    std::atomic<unsigned> next{0}, created{0}, refused{0};
    // One list per thread: a worker appends only to its own element, so no lock is needed, and the
    // outer vector keeps its size.
    std::vector<std::vector<std::string>> ids(threads);
    // The clock starts before the workers do, so the time includes starting the threads and
    // opening their connections. The second phase is timed in the same way.
    auto t0 = Clock::now();
    {
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                Connection c(port);
                for (;;) {
                    // Each index goes to exactly one thread. The counter runs past kCap as each
                    // worker draws one last number and stops, but exactly 4096 requests are sent.
                    unsigned i = next.fetch_add(1);
                    if (i >= kCap) break;
                    http::request<http::string_body> req{http::verb::post, "/api/rooms", 11};
                    req.set(http::field::host, "127.0.0.1");
                    req.set(http::field::content_type, "application/json");
                    req.set("X-Forwarded-For", address_for(i));
                    req.body() = R"({"pin":"1234"})";
                    req.prepare_payload();
                    auto res = c.send(req);
                    if (res.result_int() == 200) {
                        created.fetch_add(1);
                        ids[t].push_back(nlohmann::json::parse(res.body()).at("room_id"));
                    } else {
                        refused.fetch_add(1);
                    }
                }
            });
        }
        for (auto& w : workers) w.join();
    }
    double create_secs = std::chrono::duration<double>(Clock::now() - t0).count();

    // Phase 2: status requests over the rooms just made.
    std::atomic<unsigned> done{0}, ok{0};
    auto t1 = Clock::now();
    {
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                Connection c(port);
                // A fast thread may have taken all the work in the first phase and left another
                // without rooms; that one borrows the first list. The lists are only read in this
                // phase, so sharing is fine.
                const auto& mine = ids[t].empty() ? ids[0] : ids[t];
                std::size_t k = 0;
                // The counter hands out requests, so slower threads simply send fewer. k walks
                // through the thread's own rooms and wraps, which spreads the requests evenly over
                // them.
                while (done.fetch_add(1) < status_requests) {
                    http::request<http::string_body> req{http::verb::get, "/api/rooms/" + mine[k++ % mine.size()], 11};
                    req.set(http::field::host, "127.0.0.1");
                    if (c.send(req).result_int() == 200) ok.fetch_add(1);
                }
            });
        }
        for (auto& w : workers) w.join();
    }
    double status_secs = std::chrono::duration<double>(Clock::now() - t1).count();

    std::printf("client threads: %u (one keep-alive connection each)\n", threads);
    std::printf("room creations: %u created, %u refused, %.3f s -> %.0f creations/s\n", created.load(), refused.load(),
                create_secs, created.load() / create_secs);
    std::printf("status requests: %u answered 200 of %u, %.3f s -> %.0f requests/s\n", ok.load(), status_requests,
                status_secs, status_requests / status_secs);
    return created.load() == kCap && ok.load() == status_requests ? 0 : 1;
}
